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

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for a network namespace of its own"
  exit 77
fi
if [ ! -x "$simulator" ]; then
  echo "skipped: no device simulator of this machine at $simulator (cmake --build --preset dev)"
  exit 77
fi
if [ -z "${QUARNO_EMULATED_TEST_INSIDE:-}" ]; then
  export QUARNO_EMULATED_TEST_INSIDE=1
  exec unshare --net "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
sim_pid=""
quarno_pid=""
cleanup() {
  [ -n "$quarno_pid" ] && kill "$quarno_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- quarno's log:"
  cat "$work/log"
  exit 1
}

# A temperature that no default could produce; the device answers every command with it.
temperature=-7.3
coproc SIM { exec "$simulator" --answer "~G$temperature"; }
sim_pid=$SIM_PID
read -r device <&"${SIM[0]}"

(cd "$work" && exec env QUARNO_CLOUD_URL=https://127.0.0.1:9 "$emulator" "$quarno" "$device" -w -v) \
  >"$work/log" 2>&1 </dev/null &
quarno_pid=$!

# exchange <printf format> <arguments...>: sends the request that printf makes of them and
# prints the whole answer, read until the server closes (HTTP/1.0); fails without one.
exchange() {
  exec 3<>/dev/tcp/127.0.0.1/8000 || return 1
  printf "$@" >&3
  timeout 20 cat <&3
  local status=$?
  exec 3<&-
  return $status
}
get() {
  exchange 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1"
}
# body <answer>: the answer without its status line and headers.
body() {
  sed '1,/^\r$/d' <<<"$1"
}

answer=""
for _ in $(seq 600); do
  kill -0 "$quarno_pid" 2>/dev/null || fail "quarno ended"
  answer=$(get /uptime 2>/dev/null) && break
  sleep 0.1
done
grep -q "^HTTP/1.1 200" <<<"$answer" || fail "no answer on port 8000: $answer"

# The poller's reading of the simulator's temperature.
reading=""
for _ in $(seq 100); do
  reading=$(get /cmd/~G) || true
  grep -q "^HTTP/1.1 200" <<<"$reading" && break
  sleep 0.2
done
[ "$(body "$reading")" = "$temperature" ] || fail "/cmd/~G: $reading"

# The dashboard, byte for byte the host's build of it.
page=$(get /)
grep -q "^HTTP/1.1 200" <<<"$page" || fail "GET /: $(head -n 1 <<<"$page")"
[ "$(body "$page")" = "$(cat "$web_build/index.html")" ] || fail "GET / is not web/build/index.html"

# A settings record whose integers need all 64 bits, stored and read back.
record='{"ConEn":false,"ConAlias":"board","ConAlertVal":9223372036854775807,"ConAlertSens":-9007199254740993,"ConAlertTimeout":4294967297}'
stored=$(exchange 'POST /settings HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
  "${#record}" "$record")
grep -q "^HTTP/1.1 200" <<<"$stored" || fail "POST /settings: $stored"
settings=$(body "$(get /settings)")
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
