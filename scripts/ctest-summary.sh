# The test runs' totals, for scripts/test and scripts/test-cross (sourced by both): run_ctest
# runs one build's tests and adds its counts and failures; run_system_test does the same for the
# system test (or start_system_test and finish_system_test, with other runs in between);
# print_summary ends the run with the failed tests by name, then the counts. `status` is 1 once anything failed, a build whose tests
# didn't run to ctest's summary line (a failed discovery, a crashed ctest) included.

status=0
passed=0
failed=0
skipped=0
failures=()

# add_failures <title>: adds the failed tests named on standard input, one a line.
add_failures() {
  local name
  while IFS= read -r name; do
    failures+=("$1: $name")
  done
}

# run_ctest <title> <build dir> [ctest options]: runs the build's tests, two at a time.
run_ctest() {
  local title=$1 dir=$2
  shift 2
  echo "== $title"
  # A failed ctest fails the run, whatever the caller's shell options.
  local -
  set -o pipefail
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j2 "$@" 2>&1 | tee "$log" || status=1
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local total bad skips
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    # Skipped tests are listed under "did not run" and counted among the passed ones.
    skips=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" | grep -cE '^\s+[0-9]+ - ' || true)
    passed=$((passed + total - bad - skips))
    failed=$((failed + bad))
    skipped=$((skipped + skips))
  else
    failures+=("$title: no test results")
    status=1
  fi
  add_failures "$title" < <(sed -n '/^The following tests FAILED:/,/^$/p' "$log" | sed -nE 's/^\s+[0-9]+ - (.*)$/\1/p')
  rm -f "$log"
}

# start_system_test <title> <scripts/test-system arguments...>: starts the system test in the
# background, its output kept for finish_system_test (it shares no port, build directory or
# lock with the ctest runs, so they can run meanwhile).
start_system_test() {
  system_title=$1
  shift
  system_log=$(mktemp)
  system_started=$(date +%s)
  echo "== $system_title: started in the background"
  # In a session of its own, so that stop_system_test ends it with everything it started.
  setsid scripts/test-system "$@" >"$system_log" 2>&1 &
  system_pid=$!
}

# stop_system_test: ends a system test still running in the background (for an EXIT trap).
stop_system_test() {
  [ -n "${system_pid:-}" ] || return 0
  kill -TERM -- "-$system_pid" 2>/dev/null || true
  wait "$system_pid" 2>/dev/null || true
  system_pid=""
}

# finish_system_test: waits for the system test that start_system_test started, prints its
# output, and adds its checks' counts and the names of the failed ones.
finish_system_test() {
  echo "== $system_title"
  wait "$system_pid" || status=1
  system_pid=""
  cat "$system_log"
  # Its own time: until its last line, not until this wait.
  echo "== $system_title: $(($(stat -c %Y "$system_log") - system_started)) s"
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$system_log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
    failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
    [ "$(cut -d' ' -f3 <<<"$line")" = 0 ] || status=1
  else
    failures+=("$system_title: no results")
    status=1
  fi
  add_failures "$system_title" < <(sed -n 's/^FAILED //p' "$system_log")
  rm -f "$system_log"
}

# run_system_test <title> <scripts/test-system arguments...>: the system test, waited for.
run_system_test() {
  start_system_test "$@"
  finish_system_test
}

# print_summary: the failed tests by name, then the counts.
print_summary() {
  echo "== summary"
  local failure
  for failure in "${failures[@]}"; do
    echo "FAILED $failure"
  done
  echo "$passed passed, $failed failed, $skipped skipped"
}
