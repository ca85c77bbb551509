#!/usr/bin/env bash
# scripts/demo as its user meets it: it runs the dashboard against the simulator, and Ctrl-C
# (SIGINT to its process group, as a terminal sends it) ends it with status 0, no error message
# and no process left behind. The demo runs with what the dev build has made (scripts/setup
# finds every package installed and nothing to build), in a session of its own and a private
# network for port 8000.
#
# Usage: demo_test.sh <source dir>
# Needs root (the private network); exits 77 (skipped) otherwise.
set -euo pipefail

source_dir=$(realpath "$1")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a private network with port 8000"
private_namespaces --net -- "$@"
scratch
on_failure() {
  echo "--- the demo's output:"; cat "$work/out"
  echo "--- its errors:"; cat "$work/err"
}

# A session of its own: the demo's process group is the one a terminal would signal. SIGINT
# as a terminal leaves it (a background job of this script would ignore it).
setsid env --default-signal=INT "$source_dir/scripts/demo" >"$work/out" 2>"$work/err" </dev/null &
demo_pid=$!
process_groups+=("$demo_pid")
for _ in $(seq 600); do
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended by itself"
  grep -q "demo: dashboard on" "$work/out" && break
  sleep 0.1
done
wait_for_port8000 "$demo_pid" "the demo"
sleep 2  # a reading or two

kill -INT -- "-$demo_pid"
status=0
wait "$demo_pid" || status=$?
[ "$status" -eq 0 ] || fail "Ctrl-C ended the demo with status $status"
if grep -Eiq 'unbound variable|error|line [0-9]+:' "$work/err"; then
  fail "Ctrl-C left an error message"
fi
# The group empties once the processes that ended are reaped, which a loaded machine may take
# a moment to do; one still running (or never reaped) after 5 s is left behind.
for _ in $(seq 50); do
  left=$(pgrep -g "$demo_pid" || true)
  [ -n "$left" ] || break
  sleep 0.1
done
[ -z "$left" ] || fail "processes left behind: $(ps -o pid,args -p "${left//$'\n'/,}")"
echo "Ctrl-C ends the demo with status 0: $(tail -n 1 "$work/out")"
