#!/usr/bin/env bash
# The serial port has one owner: the real program against the device simulator, with the lock
# directory /run/lock of the test's own (a private mount, lib.sh).
#
#   - a second quarno on the same port (named through a link to it) ends within 2 s with
#     status 1 and one line naming the port and the first one's PID, while the first one's
#     readings never fail; the lock file holds the first one's PID in the UUCP form;
#   - SIGTERM removes the lock file;
#   - a stale lock (a PID that no longer runs, as after kill -9) and one that holds no PID are
#     taken over;
#   - where /run/lock can't be written, one line says so and the readings go on.
#
# Usage: portlock_test.sh <quarno> <quarno-sim>
# Needs root (the private mount); exits 77 (skipped) otherwise.
set -euo pipefail

quarno=$(realpath "$1") simulator=$(realpath "$2")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a lock directory of the test's own"
private_namespaces --net -- "$@"
scratch
on_failure() {
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- ${log##*/}:"; tail -n 20 "$log"; }; done
}

start_simulator "$simulator"
lock=/run/lock/LCK..${device#/dev/}
lock=${lock//pts\//pts_}
ln -s "$device" "$work/link"
count() { grep -c -- "$1" "$2" || true; }
readings() { [ "$(count 'Temp: ' "$work/$1.log")" -ge "$2" ]; }
# start <name> [<port>]: quarno -v on the port (the simulator's) in $work/<name>, its pid in `pid`.
start() {
  mkdir -p "$work/$1"
  (cd "$work/$1" && exec "$quarno" "${2:-$device}" -v) >"$work/$1.log" 2>&1 &
  pid=$!
}

# The first one holds the port; its lock file names it.
start first
first=$pid
wait_for 10 "readings of the first" readings first 1
[ "$(cat "$lock")" = "$(printf '%10d' "$first")" ] || fail "lock file: '$(cat "$lock")'"

# A second one, through a link to the same device: refused within 2 s, with the holder's PID.
started=$(date +%s%N)
status=0
(cd "$work" && timeout 10 "$quarno" "$work/link" -v) >"$work/second.log" 2>&1 || status=$?
took=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 1 ] || fail "the second quarno ended with status $status"
[ "$took" -le 2000 ] || fail "the second quarno took $took ms"
[ "$(wc -l <"$work/second.log")" -eq 1 ] || fail "not one line: $(cat "$work/second.log")"
grep -q "serial port $work/link is in use by process $first " "$work/second.log" ||
  fail "the line doesn't name the port and the holder: $(cat "$work/second.log")"
echo "second quarno: status 1 after $took ms: $(cat "$work/second.log")"
[ ! -e "$work/settings.json" ] || fail "the refused quarno wrote settings.json"
# The first one reads on, without a failed reading.
before=$(count 'Temp: ' "$work/first.log")
wait_for 10 "readings after the second" readings first $((before + 3))
[ "$(count 'Temp: Err' "$work/first.log")" -eq 0 ] || fail "failed readings: $(grep -c 'Temp: Err' "$work/first.log")"

# SIGTERM ends it and removes the lock.
kill -TERM "$first"
wait "$first" || true
[ ! -e "$lock" ] || fail "the lock file outlived SIGTERM"

# kill -9 leaves a stale lock, which the next one takes over.
start stale
wait_for 10 "readings of the stale one" readings stale 1
kill -KILL "$pid"
wait "$pid" || true
[ -e "$lock" ] || fail "no lock file after kill -9"
start takeover
wait_for 10 "readings after the stale lock" readings takeover 2
[ "$(cat "$lock")" = "$(printf '%10d' "$pid")" ] || fail "the stale lock wasn't taken over: '$(cat "$lock")'"
kill -KILL "$pid"
wait "$pid" || true

# A lock file without a PID (one that a program began and never wrote) is stale too.
: >"$lock"
start empty
wait_for 10 "readings beside an empty lock file" readings empty 2
[ "$(cat "$lock")" = "$(printf '%10d' "$pid")" ] || fail "the empty lock wasn't taken over"
kill -KILL "$pid"
wait "$pid" || true

# A lock directory that can't be written: said once, and the readings go on.
mount -t tmpfs -o ro tmpfs /run/lock
start unlocked
wait_for 10 "readings without a lock" readings unlocked 3
[ "$(count 'no lock for the serial port' "$work/unlocked.log")" -eq 1 ] ||
  fail "not one line for the missing lock: $(head -n 3 "$work/unlocked.log")"
grep 'no lock for the serial port' "$work/unlocked.log"
[ "$(count 'Temp: Err' "$work/unlocked.log")" -eq 0 ] || fail "failed readings without a lock"
echo "portlock: refused, SIGTERM, stale and empty locks taken over, no lock directory"
