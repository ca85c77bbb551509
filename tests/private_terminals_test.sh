#!/usr/bin/env bash
# The shell tests' device simulator (tests/lib.sh) runs, as root, on a pseudo-terminal of the
# test's own devpts instance: its name, looked up from the mount namespace that the test was
# started in (its parent's: the machine's, where a process left running by another test looks),
# is another terminal or none.
#
# Usage: private_terminals_test.sh <quarno-sim>
set -euo pipefail

simulator=$1

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a mount namespace of its own"
private_namespaces --mount -- "$@"
scratch

start_simulator "$simulator"
own=$(stat -c %d "$device")
outside=$(stat -L -c %d "/proc/$PPID/root$device" 2>/dev/null || echo none)
echo "$device: devpts $own here, ${outside} for the machine's other processes"
[ "$outside" != "$own" ] || fail "$device is the machine's terminal of that name: another process can open it"
