#!/usr/bin/env bash
# The unit's system call filter can't hurt quarno: every system call that quarno makes lies in
# the set that the unit's SystemCallFilter= lines allow (expanded by systemd-analyze
# syscall-filter), and every socket family it opens in RestrictAddressFamilies=.
#
# The calls are recorded with strace -f over a run of each kind: web mode against the device
# simulator with the cloud connection on an HTTPS peer (the dashboard, /monitor, /metrics,
# device commands, POST /settings, the account calls and a state report), then console mode
# with the log file and the MQTT output to a local broker. A call outside the set fails the test with its name and count.
#
# A cross build's program (arm64, armhf) runs under qemu-user, named as the fifth argument,
# whose own record of the program's calls takes strace's place: the calls are the target's
# (fchown32 on 32-bit ARM, where x86-64 has fchown).
#
# Usage: syscalls_test.sh <quarno.service> <quarno> <quarno-sim> <cloud-peer> [<qemu-user>]
# Needs root (a private network for port 8000) and strace or the emulator; exits 77 (skipped)
# otherwise.
set -euo pipefail

unit=$(realpath "$1") quarno=$(realpath "$2") simulator=$(realpath "$3") peer=$(realpath "$4")
emulator=${5:-}

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a private network with port 8000"
[ -n "$emulator" ] || need_tool strace
need_tool curl
private_namespaces --net -- "$@"
scratch

# expand <item>...: the system call names of filter items, groups ("@name") expanded.
declare -A expanded_groups=()
expand() {
  local item
  for item in "$@"; do
    if [[ "$item" == @* ]]; then
      [ -z "${expanded_groups[$item]:-}" ] || continue
      expanded_groups[$item]=1
      local members
      members=$(systemd-analyze syscall-filter "$item" | sed -n '2,$p' | sed -E 's/^ +//; /^#/d; /^$/d')
      [ -n "$members" ] || fail "systemd-analyze knows no group $item"
      # shellcheck disable=SC2086
      expand $members
    else
      echo "$item"
    fi
  done
}

# The set the unit allows: its allow-list lines, less its "~" lines, in order.
declare -A allowed=()
filters=$(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -n "$filters" ] || fail "the unit has no SystemCallFilter="
while IFS= read -r line; do
  if [[ "$line" == "~"* ]]; then
    expanded_groups=()
    # shellcheck disable=SC2086
    for name in $(expand ${line#\~}); do unset "allowed[$name]"; done
  else
    expanded_groups=()
    # shellcheck disable=SC2086
    for name in $(expand $line); do allowed[$name]=1; done
  fi
done <<<"$filters"
families=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tail -n 1) "
echo "the unit allows ${#allowed[@]} system calls and the families${families% }"

# check_trace <strace output>: the calls outside the allowed set and the socket families outside
# the unit's, with their counts; nothing when all are allowed.
check_trace() {
  sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$1" | sort | uniq -c | while read -r count name; do
    [ -n "${allowed[$name]:-}" ] || echo "system call $name ($count times)"
  done
  sed -nE 's/^[0-9]+ +socket(pair)?\([AP]F_([A-Z0-9]+).*/AF_\2/p' "$1" | sort | uniq -c | while read -r count family; do
    [[ "$families" == *" $family "* ]] || echo "socket family $family ($count times)"
  done
}

# The check itself catches a call outside the set.
printf '1 reboot(LINUX_REBOOT_MAGIC1, ...) = -1 EPERM\n1 socket(AF_PACKET, SOCK_RAW, 0) = 3\n' >"$work/sample"
[ "$(check_trace "$work/sample" | wc -l)" = 2 ] || fail "the check misses calls outside the set"
printf '2 socket(PF_PACKET,SOCK_RAW,IPPROTO_IP) = 4\n' >"$work/sample"
[ "$(check_trace "$work/sample" | wc -l)" = 1 ] || fail "the check misses a family in the emulator's record"

# The recorder of a command's system calls (its threads' too), followed by the record's name.
tracer=(strace -f -qq -o)
[ -z "$emulator" ] || tracer=("$emulator" -d strace -D)

# The device, the cloud service, settings.json with a linked account for the state reports.
start_simulator "$simulator"
coproc PEER { exec "$peer"; }
read -r _ base <&"${PEER[0]}"
read -r _ ca <&"${PEER[0]}"
echo 'answer 200 {"id":"0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c","balance":5}' >&"${PEER[1]}"
read -r _ <&"${PEER[0]}"
mkdir "$work/run"
cat >"$work/run/settings.json" <<'JSON'
{"ConEn":true,"ConUID":"0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c","ConDev":"4c1f0e9a-2b3d-4e5f-8a7b-6c5d4e3f2a1b","ConAlias":"QUARNO-1","ConAlert":false,"ConAlertVal":0,"ConAlertSens":0,"ConAlertTimeout":0}
JSON
export QUARNO_CLOUD_URL=$base CURL_CA_BUNDLE=$ca

# status_of <method> <path> [curl options]: the status of the answer; fails without one.
status_of() {
  local answer
  answer=$(request "$@") || return 1
  answer_status "$answer"
}

# Web mode, with the cloud connection and a log line for every reading.
(cd "$work/run" && exec "${tracer[@]}" "$work/trace-web" "$quarno" "$device" -wcv) >"$work/web.log" 2>&1 &
web_pid=$!
on_failure() {
  echo "--- quarno's output:"
  cat "$work/web.log"
}
wait_for_port8000 "$web_pid" "quarno"
for path in / /index.html /monitor /metrics /settings /uptime /cmd/~I /cmd/~G /nothing; do
  request GET "$path" >/dev/null || fail "no answer to GET $path"
done
request GET /monitor -H 'Accept: application/json' >/dev/null || fail "no answer to GET /monitor (JSON)"
request OPTIONS /settings -H 'Access-Control-Request-Headers: id' >/dev/null || fail "no answer to OPTIONS /settings"
[ "$(status_of POST /settings -H 'Content-Type: application/json' --data @"$work/run/settings.json")" = 200 ] ||
  fail "POST /settings"
[ "$(status_of POST /settings -H 'Content-Type: application/x-www-form-urlencoded' \
  --data 'ConEn=on&ConUID=0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c&ConAlias=Lab')" = 200 ] || fail "POST /settings (form)"
[ "$(status_of GET /con/user -H 'id: 0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C')" = 200 ] || fail "GET /con/user"
[ "$(status_of POST /con/create)" = 200 ] || fail "POST /con/create"
# The first good reading's state report reaches the peer.
reported=""
for _ in $(seq 100); do
  echo requests >&"${PEER[1]}"
  while read -r line <&"${PEER[0]}" && [ "$line" != end ]; do
    [[ "$line" == "POST /state/"* ]] && reported=1
  done
  [ -n "$reported" ] && break
  sleep 0.2
done
[ -n "$reported" ] || fail "no state report reached the cloud peer"
# quarno ends; strace, its parent, writes the rest of the record and ends with it. (The
# emulator is quarno itself.)
child=$(pgrep -P "$web_pid" || true)
kill "${child:-$web_pid}"
wait "$web_pid" 2>/dev/null || true

# Console mode with the log file, for a few readings (the emulator starts slower), publishing
# them to an MQTT broker (mosquitto) on the loopback.
mqtt=()
if command -v mosquitto >/dev/null; then
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' >"$work/broker.conf"
  mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
    sleep 0.1
  done
  mqtt=(--mqtt mqtt://127.0.0.1)
else
  echo "no mosquitto: the MQTT output's calls are not recorded"
fi
seconds=5
[ -z "$emulator" ] || seconds=12
(cd "$work/run" &&
  exec timeout -s TERM "$seconds" "${tracer[@]}" "$work/trace-console" "$quarno" "$device" -vl "${mqtt[@]}") \
  >"$work/console.log" 2>&1 || true
grep -q 'Temp: ' "$work/run/quarno.log" || fail "console mode logged no reading: $(cat "$work/run/quarno.log")"
if ((${#mqtt[@]})); then
  grep -q 'MQTT: connected' "$work/run/quarno.log" || fail "no MQTT connection: $(cat "$work/run/quarno.log")"
fi

for trace in "$work/trace-web" "$work/trace-console"; do
  grep -qE '^[0-9]+ +(epoll_wait|accept4|openat|connect)\(' "$trace" || fail "${trace##*/} recorded nothing"
done
echo "recorded: $(cat "$work"/trace-* | sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' | sort -u | paste -sd ' ')"
# The emulator names the calls it knows; the others it records by number only.
unnamed=$(cat "$work"/trace-* | sed -nE 's/^[0-9]+ +Unknown syscall ([0-9]+).*/\1/p' | sort -un | paste -sd ' ')
[ -z "$unnamed" ] || echo "calls the emulator records by number only, not checked: $unnamed"
outside=$(cat "$work"/trace-* >"$work/all"; check_trace "$work/all")
if [ -n "$outside" ]; then
  echo "$outside"
  fail "quarno makes calls that the unit doesn't allow"
fi
echo "every call is in the unit's set"
