# The test runs' totals, for scripts/test and scripts/test-cross (sourced by both): run_ctest
# runs one build's tests and adds its counts and failures; print_summary ends the run with the
# failed tests by name, then the counts. `status` is 1 once anything failed, a build whose tests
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

# run_system_test <title> <scripts/test-system arguments...>: runs the system test and adds its
# checks' counts and the names of the failed ones.
run_system_test() {
  local title=$1
  shift
  echo "== $title"
  local -
  set -o pipefail
  local log started=$SECONDS
  log=$(mktemp)
  scripts/test-system "$@" 2>&1 | tee "$log" || status=1
  echo "== $title: $((SECONDS - started)) s"
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
    failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
    [ "$(cut -d' ' -f3 <<<"$line")" = 0 ] || status=1
  else
    failures+=("$title: no results")
    status=1
  fi
  add_failures "$title" < <(sed -n 's/^FAILED //p' "$log")
  rm -f "$log"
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
