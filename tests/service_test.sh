#!/usr/bin/env bash
# The service's command run by hand the way systemd runs it: the unit's ExecStart with the
# variables of the environment file, as the unit's user and groups (made in a private mount
# namespace, so the machine's user database stays as it is), without capabilities, with
# no_new_privs, with the unit's UMask, in the state directory as working directory and with
# systemd's environment.
# The device is the simulator behind a pseudo-terminal that, like a serial port, belongs to
# root:dialout with mode 660. The service must answer on port 8000 with the device's identity
# and its readings, and keep settings.json in the state directory.
#
# Usage: service_test.sh <quarno.service> <environment file> <quarno> <quarno-sim>
# Needs root (for setpriv and the namespaces); exits 77 (skipped) otherwise.
set -euo pipefail

unit=$(realpath "$1") environment_file=$(realpath "$2") quarno=$(realpath "$3") simulator=$(realpath "$4")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "to switch to the service's user"
need_tool curl
# Port 8000 and the user database of a namespace of our own: nothing else sees either.
private_namespaces --mount --net -- "$@"
scratch
on_failure() {
  [ -f "$work/journal" ] && { echo "--- the service's output:"; cat "$work/journal"; }
}

# unit_value <key>: the value of the last "key=" line of the unit.
unit_value() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}
user=$(unit_value User)
group=$(unit_value Group)
supplementary=$(unit_value SupplementaryGroups)
state=$(unit_value StateDirectory)
exec_start=$(unit_value ExecStart)
[ "$user" = quarno ] && [ "$group" = quarno ] || fail "unexpected User=$user Group=$group"
[ "$supplementary" = dialout ] || fail "unexpected SupplementaryGroups=$supplementary"
[ "$(unit_value WorkingDirectory)" = "%S/$state" ] || fail "the working directory is not the state directory"
[ -n "$exec_start" ] || fail "no ExecStart"
umask_value=$(unit_value UMask)
[ -n "$umask_value" ] || fail "the unit sets no UMask="

# The service's user and group as the package's postinst makes them, in this namespace only.
uid=$(awk -F: '$3 >= 100 && $3 < 1000 { used[$3] = 1 } END { for (i = 999; i >= 100; i--) if (!used[i]) { print i; exit } }' /etc/passwd /etc/group)
cp /etc/passwd /etc/group "$work/"
echo "quarno:x:$uid:$uid::/var/lib/quarno:/usr/sbin/nologin" >>"$work/passwd"
echo "quarno:x:$uid:" >>"$work/group"
sed -i -E 's/^(dialout:[^:]*:[0-9]+:)(.*)$/\1\2,quarno/; s/^(dialout:[^:]*:[0-9]+:),quarno$/\1quarno/' "$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group

# The state directory as systemd makes it (StateDirectoryMode=0750, owned by the user).
state_dir=$work/lib/$state
mkdir -p "$state_dir"
chown quarno:quarno "$state_dir"
chmod 0750 "$state_dir"

# The simulated device, owned like a serial port.
start_simulator "$simulator"
chgrp dialout "$device"
chmod 660 "$device"

# The environment file as the operator edits it: the port set, everything else as shipped,
# and the cloud service pointed at a closed port.
sed "s|^QUARNO_PORT=.*|QUARNO_PORT=$device|" "$environment_file" >"$work/default"
echo "QUARNO_CLOUD_URL=https://127.0.0.1:9" >>"$work/default"
declare -A vars=()
while IFS= read -r line; do
  [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
  [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || fail "unreadable line in the environment file: $line"
  vars[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
done <"$work/default"
[ "${vars[QUARNO_ARGS]:-}" = "-w" ] || fail "the shipped switches are not web mode: ${vars[QUARNO_ARGS]:-}"

# ExecStart's words with systemd's expansion: ${NAME} stays one word, $NAME splits at blanks.
command=()
for word in $exec_start; do
  if [[ "$word" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    command+=("${vars[${BASH_REMATCH[1]}]:-}")
  elif [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -r -a split <<<"${vars[${BASH_REMATCH[1]}]:-}"
    command+=("${split[@]}")
  else
    command+=("$word")
  fi
done
# The unit names the installed program; this build's program stands in for it.
[[ "${command[0]}" == */bin/quarno ]] || fail "ExecStart does not run quarno: ${command[0]}"
command[0]=$quarno
echo "service command: ${command[*]}"

environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  USER=quarno LOGNAME=quarno HOME=/var/lib/quarno SHELL=/usr/sbin/nologin
  "STATE_DIRECTORY=$state_dir")
for name in "${!vars[@]}"; do environment+=("$name=${vars[$name]}"); done

(cd "$state_dir" && umask "$umask_value" && exec setpriv --reuid=quarno --regid=quarno --init-groups \
  --inh-caps=-all --bounding-set=-all --no-new-privs \
  env -i "${environment[@]}" "${command[@]}") >"$work/journal" 2>&1 </dev/null &
service_pid=$!

wait_for_port8000 "$service_pid" "the service"
answer=$(request GET /cmd/~I) || fail "no answer to GET /cmd/~I"
grep -q "^HTTP/1.1 200" <<<"$answer" || fail "no answer on port 8000: $answer"
grep -q "~IQUARNO-1" <<<"$answer" || fail "the device did not answer through the service: $answer"

# The poller reads through the same port every two seconds.
temperature=""
for _ in $(seq 50); do
  temperature=$(request GET /cmd/~G) || true
  grep -q "^HTTP/1.1 200" <<<"$temperature" && break
  sleep 0.2
done
grep -q "^HTTP/1.1 200" <<<"$temperature" || fail "no reading: $temperature"

[ "$(stat -c %U "$state_dir/settings.json")" = quarno ] || fail "settings.json is not the service's"
# It holds the account id, the account's only credential: the service's user's alone.
[ "$(stat -c %a "$state_dir/settings.json")" = 600 ] ||
  fail "settings.json has mode $(stat -c %a "$state_dir/settings.json")"
grep -q '"ConDev"' "$state_dir/settings.json" || fail "settings.json holds no settings"
grep -q "webserver started on http://localhost:8000" "$work/journal" || fail "no start line in the log"
echo "the service answers on port 8000 as user quarno: ${answer##*$'\n'}, ${temperature##*$'\n'}"
