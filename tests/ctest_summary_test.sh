#!/usr/bin/env bash
# The totals of scripts/test and scripts/test-cross (scripts/ctest-summary.sh) against small
# builds of their own: passed, failed and skipped tests are counted and named, and a build whose
# tests never reach ctest's summary line fails the run.
#
# Usage: ctest_summary_test.sh <scripts/ctest-summary.sh>
set -euo pipefail

summary=$(realpath "$1")
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
scratch

# build <name> <CTestTestfile.cmake lines...>: a build directory with those tests.
build() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  printf '%s\n' "$@" >"$dir/CTestTestfile.cmake"
  echo "$dir"
}
green=$(build green 'add_test(ok true)' 'add_test(ok2 true)')
mixed=$(build mixed 'add_test(ok true)' 'add_test(bad false)' 'add_test(skip sh -c "exit 77")' \
  'set_tests_properties(skip PROPERTIES SKIP_RETURN_CODE 77)')
# No test at all: ctest says "No tests were found!!!" and prints no summary line.
empty=$(build empty '')

# totals <build dir>...: runs them in a fresh shell; prints status, counts and failures.
totals() {
  bash -c 'source "$0"; for dir in "$@"; do run_ctest "run ${dir##*/}" "$dir" >/dev/null; done
           echo "status=$status passed=$passed failed=$failed skipped=$skipped"; printf "%s\n" "${failures[@]}"' \
    "$summary" "$@"
}

expect() {
  local got
  got=$(totals "${@:2}")
  [ "$got" = "$1" ] || fail "$(printf 'for %s:\nexpected:\n%s\ngot:\n%s' "${*:2}" "$1" "$got")"
}
expect 'status=0 passed=2 failed=0 skipped=0' "$green"
expect $'status=1 passed=1 failed=1 skipped=1\nrun mixed: bad (Failed)' "$mixed"
expect $'status=1 passed=0 failed=0 skipped=0\nrun empty: no test results' "$empty"
expect $'status=1 passed=2 failed=0 skipped=0\nrun empty: no test results' "$green" "$empty"
# print_summary lists the failures, then the counts.
out=$(bash -c 'source "$0"; run_ctest "run mixed" "$1" >/dev/null; print_summary' "$summary" "$mixed")
[ "$out" = $'== summary\nFAILED run mixed: bad (Failed)\n1 passed, 1 failed, 1 skipped' ] || fail "summary: $out"
# The system test's checks count too: a stand-in scripts/test-system prints what the real one
# prints (a line per failed check, then the counts), or nothing at all.
mkdir -p "$work/tree/scripts"
cat >"$work/tree/scripts/test-system" <<'SH'
#!/usr/bin/env bash
case "$1" in
  mixed) printf 'FAIL [amd64] persist: gone\nFAILED [amd64] persist: gone\n9 passed, 1 failed\n'; exit 1 ;;
  green) echo "10 passed, 0 failed" ;;
  hang) sleep 300 & echo $! >child; wait ;;
esac
SH
chmod +x "$work/tree/scripts/test-system"
system() {
  (cd "$work/tree" && bash -c 'source "$0"; run_system_test "system test" "$1" >/dev/null
    echo "status=$status passed=$passed failed=$failed"; printf "%s\n" "${failures[@]}"' "$summary" "$1")
}
[ "$(system green)" = "status=0 passed=10 failed=0" ] || fail "system test, green: $(system green)"
[ "$(system mixed)" = $'status=1 passed=9 failed=1\nsystem test: [amd64] persist: gone' ] ||
  fail "system test, a failed check: $(system mixed)"
[ "$(system silent)" = $'status=1 passed=0 failed=0\nsystem test: no results' ] ||
  fail "system test, no results: $(system silent)"
# Started in the background while a build's tests run: both counted, the failed check named.
both=$(cd "$work/tree" && bash -c 'source "$0"; start_system_test "system test" mixed >/dev/null
  run_ctest "run green" "$1" >/dev/null; finish_system_test >/dev/null
  echo "status=$status passed=$passed failed=$failed"; printf "%s\n" "${failures[@]}"' "$summary" "$green")
[ "$both" = $'status=1 passed=11 failed=1\nsystem test: [amd64] persist: gone' ] ||
  fail "system test in the background: $both"
# A run that ends early (a failed build) stops the system test with what it started.
(cd "$work/tree" && bash -c 'source "$0"; start_system_test "system test" hang >/dev/null
  for _ in $(seq 50); do [ -s child ] && break; sleep 0.1; done; stop_system_test' "$summary")
child=$(cat "$work/tree/child")
# Ended, or a zombie not yet reaped by whoever inherited it.
running() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
for _ in $(seq 20); do running "$child" || break; sleep 0.1; done
! running "$child" || fail "stop_system_test left the system test's process $child running"
echo "the totals count, name and fail as they should"
