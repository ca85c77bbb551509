#!/usr/bin/env bash
# A cross-built quarno in web mode, run by qemu-user, against this machine's own device
# simulator on a pseudo-terminal (one kernel, so the terminal works across the emulation): it
# must serve the simulator's temperature on /cmd/~G, the dashboard on /, store a posted settings
# record (64-bit integers included) and log its readings. The emulator runs without -L: the
# program finds the target's dynamic loader and libraries in their multiarch places.
#
# Usage: emulated_web_test.sh <emulator> <quarno> <quarno-sim of this machine> <web/build>
# Needs root for a network namespace of its own (port 8000 is fixed); exits 77 (skipped)
# otherwise, or when the device simulator hasn't been built.
set -euo pipefail

emulator=$1 quarno=$(realpath "$2") simulator=$3 web_build=$(realpath "$4")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a network namespace of its own"
[ -x "$simulator" ] || skip "no device simulator of this machine at $simulator (cmake --build --preset dev)"
need_tool curl
private_namespaces --net -- "$@"
scratch
on_failure() {
  echo "--- quarno's log:"
  cat "$work/log"
}

# A temperature that no default could produce; the device answers every command with it.
temperature=-7.3
start_simulator "$simulator" --answer "~G$temperature"

(cd "$work" && exec env QUARNO_CLOUD_URL=https://127.0.0.1:9 "$emulator" "$quarno" "$device" -w -v) \
  >"$work/log" 2>&1 </dev/null &
quarno_pid=$!

wait_for_port8000 "$quarno_pid" "quarno"
answer=$(request GET /uptime) || fail "no answer to GET /uptime"
grep -q "^HTTP/1.1 200" <<<"$answer" || fail "no answer on port 8000: $answer"

# The poller's reading of the simulator's temperature.
reading=""
for _ in $(seq 100); do
  reading=$(request GET /cmd/~G) || true
  grep -q "^HTTP/1.1 200" <<<"$reading" && break
  sleep 0.2
done
[ "$(answer_body "$reading")" = "$temperature" ] || fail "/cmd/~G: $reading"

# The dashboard, byte for byte the host's build of it.
page=$(request GET /) || fail "no answer to GET /"
grep -q "^HTTP/1.1 200" <<<"$page" || fail "GET /: $(head -n 1 <<<"$page")"
[ "$(answer_body "$page")" = "$(cat "$web_build/index.html")" ] || fail "GET / is not web/build/index.html"

# A settings record whose integers need all 64 bits, stored and read back.
record='{"ConEn":false,"ConAlias":"board","ConAlertVal":9223372036854775807,"ConAlertSens":-9007199254740993,"ConAlertTimeout":4294967297}'
stored=$(request POST /settings -H 'Content-Type: application/json' --data-binary "$record") ||
  fail "no answer to POST /settings"
grep -q "^HTTP/1.1 200" <<<"$stored" || fail "POST /settings: $stored"
settings=$(request GET /settings) || fail "no answer to GET /settings"
settings=$(answer_body "$settings")
for member in '"ConAlias":"board"' '"ConAlertVal":9223372036854775807' '"ConAlertSens":-9007199254740993' \
  '"ConAlertTimeout":4294967297'; do
  grep -qF "$member" <<<"$settings" || fail "GET /settings lacks $member: $settings"
  grep -qF "$member" "$work/settings.json" || fail "settings.json lacks $member: $(cat "$work/settings.json")"
done

# The readings in the log, one every two seconds.
for _ in $(seq 100); do
  [ "$(grep -c "Temp: $temperature" "$work/log")" -ge 2 ] && break
  sleep 0.2
done
[ "$(grep -c "Temp: $temperature" "$work/log")" -ge 2 ] || fail "fewer than two \"Temp: $temperature\" lines"
echo "quarno under $(basename "$emulator") answers on port 8000: /cmd/~G $temperature, / and /settings;" \
  "$(grep -c "Temp: " "$work/log") readings logged"
