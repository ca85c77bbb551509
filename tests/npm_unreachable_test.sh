#!/usr/bin/env bash
# cmake/npm-ci.sh, the build's npm ci, where the npm registry can't be reached: a registry
# whose packets vanish (an address routed into the loopback device, in a private network) makes it
# fail within a minute, with npm's own messages and one that names the registry.
#
# Usage: npm_unreachable_test.sh <source dir> <npm>
# Needs root (the private network); exits 77 (skipped) otherwise.
set -euo pipefail

source_dir=$(realpath "$1") npm=$2

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a private network"
private_namespaces --net -- "$@"
# 10.77.0.2 answers nothing: packets to it go to the loopback device, which no address of
# theirs owns, and are gone (a connection waits as for a registry behind a dropping firewall).
ip route add 10.77.0.0/24 dev lo

scratch
cp "$source_dir/web/package.json" "$source_dir/web/package-lock.json" "$work/"

start=$(date +%s)
status=0
(cd "$work" && npm_config_registry=http://10.77.0.2/ npm_config_cache="$work/cache" \
  npm_config_update_notifier=false "$source_dir/cmake/npm-ci.sh" "$npm") >"$work/out" 2>"$work/err" || status=$?
elapsed=$(($(date +%s) - start))
echo "--- output:"; cat "$work/out"
echo "--- errors:"; cat "$work/err"
echo "ended with status $status after $elapsed s"

[ "$status" -ne 0 ] || fail "npm ci succeeded without a registry"
[ "$elapsed" -lt 60 ] || fail "$elapsed s before giving up"
grep -q "registry http://10.77.0.2/ can't be reached" "$work/err" || fail "no message that names the unreachable registry"
grep -qE "^npm (ERR!|error)" "$work/err" || fail "npm's own messages are hidden"
