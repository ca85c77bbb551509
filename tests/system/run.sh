#!/usr/bin/env bash
# The package installed and run the way an operator does it, on Debian 12 booted under QEMU
# (tests/system/image.sh makes the disk): apt installs the package on the clean system, the
# service runs under systemd as PID 1 on the real serial drivers of an emulated UART and an
# emulated USB serial adapter, the device simulator sits at the far end of both lines, and the
# cloud test peer is reached through a forwarded address. The checks, in order:
#
#   install      apt install: Depends met offline, user quarno in dialout, /var/lib/quarno 0750,
#                the unit not enabled
#   uart         the UART as the port, enable --now: readings in the journal, the reading, the
#                page and /metrics on the forwarded port 8000
#   security     systemd-analyze security of the running unit at most 2.0
#   termios      the line settings the driver holds while quarno has the port, and exclusive
#                mode refusing a second opener
#   filter       a drop-in that makes a refused system call kill the service; the device, the
#                API, POST /settings, the account calls and a state report: the service lives
#   usb          the USB adapter (its /dev/serial/by-id name) as the port: readings, termios
#   persist      POST /settings, a restart and a reboot: the settings kept, settings.json 0600 and
#                quarno's, the service started at boot
#   hotplug      the adapter unplugged and plugged back (QEMU's monitor): readings invalid while
#                it is gone, back by themselves, no restart, the node under the same name
#   no-sigsys    over the whole run, systemd never saw the service killed
#   remove       apt remove stops it; apt purge removes the settings, the log, the environment
#                file and the enablement, keeps the user; installing again works
#
# Usage: run.sh <arch> <image dir> <package.deb> <quarno-sim> <cloud-peer>
# Runs QEMU and everything it talks to in a private network namespace (needs root); the guest's
# network is QEMU's user mode with restrict=on: only the forwarded ports, nothing leaves the
# machine. Prints each check's result and the time of each stage; exits 1 at the first failure.
set -euo pipefail

arch=$1 image=$(realpath "$2") deb=$(realpath "$3") simulator=$(realpath "$4") peer=$(realpath "$5")

if [ "$(id -u)" -ne 0 ]; then
  echo "system test: needs root (a network namespace of its own)" >&2
  exit 1
fi
if [ -z "${QUARNO_SYSTEM_TEST_INSIDE:-}" ]; then
  export QUARNO_SYSTEM_TEST_INSIDE=1
  exec unshare --net "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/quarno-system-XXXXXX)
pids=()
qemu_pid=""
cleanup() {
  local pid
  # The cloud peer ends at the end of its input and takes its certificates with it.
  if [ -n "${PEER_PID:-}" ]; then
    local input=${PEER[1]:-}
    [ -z "$input" ] || exec {input}>&-
    timeout 5 tail --pid="$PEER_PID" -f /dev/null || true
  fi
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

results=()
started=$SECONDS
check_started=$SECONDS
current=""
# begin <check>: the check that runs now, for its result line and for a failure's message.
begin() {
  current=$1
  check_started=$SECONDS
  echo "-- [$arch] $current"
}
pass() {
  results+=("PASS $current ($((SECONDS - check_started)) s)${1:+: $1}")
  echo "PASS [$arch] $current ($((SECONDS - check_started)) s)${1:+: $1}"
}
fail() {
  echo "FAIL [$arch] $current: $*"
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    echo "--- the service's journal:"
    guest journalctl -u quarno --no-pager -n 40 2>&1 || true
  fi
  echo "--- the end of the console:"
  tail -n 30 "$work/console.log" 2>/dev/null || true
  # For a look around: the machine stays up that many seconds (ssh -p 2222 root@127.0.0.1 with
  # the image's key, from this network namespace: nsenter --net=/proc/<this pid>/ns/net).
  if [ -n "${QUARNO_SYSTEM_KEEP:-}" ]; then
    echo "the machine stays up for $QUARNO_SYSTEM_KEEP s: nsenter --net=/proc/$$/ns/net"
    sleep "$QUARNO_SYSTEM_KEEP"
  fi
  exit 1
}

# Any other command that fails ends the test with its line, not silently.
trap 'fail "line $LINENO: $BASH_COMMAND failed"' ERR

# The machine: kernel, console, the serial line the device sits on and the USB adapter.
case "$arch" in
  amd64)
    qemu=(qemu-system-x86_64 -M pc -cpu max)
    console=ttyS0 uart=ttyS1
    machine=(-serial "file:$work/console.log" -chardev pty,id=uart -device isa-serial,chardev=uart)
    ;;
  arm64)
    qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72)
    # The board's own UART (a PL011, ttyAMA0) is the console, as on a Raspberry Pi with a
    # serial console; the device's line is a 16550 UART on PCI (ttyS0). (A virtio console
    # instead, with the device on the PL011, never came up: its driver is no part of the
    # initial RAM disk.)
    console=ttyAMA0 uart=ttyS0
    machine=(-serial "file:$work/console.log" -chardev pty,id=uart -device pci-serial,chardev=uart)
    ;;
  armhf)
    qemu=(qemu-system-arm -M virt -cpu cortex-a15)
    console=ttyAMA0 uart=ttyS0
    machine=(-serial "file:$work/console.log" -chardev pty,id=uart -device pci-serial,chardev=uart)
    ;;
  *) echo "system test: unknown architecture $arch" >&2; exit 2 ;;
esac
# How long a boot may take under emulation on a loaded machine.
boot_limit=${QUARNO_SYSTEM_BOOT_LIMIT:-900}

# The cloud test peer, reached from the guest as https://cloud-peer.test (10.0.2.100:443).
coproc PEER { exec "$peer"; }
pids+=("$PEER_PID")
read -r _ peer_base <&"${PEER[0]}"
read -r _ peer_ca <&"${PEER[0]}"
peer_port=${peer_base##*:}
# QEMU runs this for each connection of the guest to the forwarded address.
cat >"$work/forward" <<EOF
#!/bin/sh
echo "connection \$(date +%T)" >>"$work/forward.log"
exec socat STDIO TCP:127.0.0.1:$peer_port 2>>"$work/forward.log"
EOF
chmod +x "$work/forward"
peer_command() {
  echo "$1" >&"${PEER[1]}"
  local line
  while read -r line <&"${PEER[0]}"; do
    [ "$line" = ok ] || [ "$line" = end ] && break
    echo "$line"
  done
}

ssh_options=(-i "$image/key" -p 2222 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o BatchMode=yes -o ConnectTimeout=20 -o ServerAliveInterval=10)
# guest <command>: runs the command as root on the guest.
guest() {
  ssh "${ssh_options[@]}" root@127.0.0.1 "$@"
}
# http <method> <path> [curl options]: the status and the body of a request on port 8000,
# forwarded to the guest, as "status body".
http() {
  local method=$1 path=$2
  shift 2
  curl -s -X "$method" --max-time 20 -w '\n%{http_code}' "$@" "http://127.0.0.1:8000$path" |
    { body=$(cat); echo "${body##*$'\n'} ${body%$'\n'*}"; }
}
# monitor <command>: one command of QEMU's human monitor.
monitor() {
  exec {mon}<>/dev/tcp/127.0.0.1/4444
  printf '%s\n' "$1" >&$mon
  timeout 2 cat <&$mon || true
  exec {mon}<&-
}
# wait_for <seconds> <command...>: until the command succeeds; false when the time is up.
wait_for() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < limit)) || return 1
    sleep 1
  done
}

# boot: starts or restarts the machine and waits for its SSH server.
booted() { guest true 2>/dev/null; }

# The USB serial adapter, with a serial number of its own as a real one has (QEMU's default
# names the socket, which /dev/serial/by-id would then follow), in the first socket.
adapter=usb-serial,id=adapter,bus=xhci.0,port=1,serial=Q1004711,chardev=usb

echo "== [$arch] boot"
"${qemu[@]}" -m 1024 -smp 2 -nodefaults -display none -no-user-config \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=$console" \
  -drive "file=$image/disk.raw,format=raw,if=virtio,snapshot=on" \
  "${machine[@]}" \
  -chardev pty,id=usb -device qemu-xhci,id=xhci -device "$adapter" \
  -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=tcp:127.0.0.1:8000-:8000,guestfwd=tcp:10.0.2.100:443-cmd:$work/forward" \
  -device virtio-net-pci,netdev=net \
  -monitor tcp:127.0.0.1:4444,server=on,wait=off \
  >"$work/qemu.log" 2>&1 &
qemu_pid=$!
pids+=("$qemu_pid")

# The far ends of the two lines: QEMU names its pseudo-terminals on start.
pty_of() { sed -nE "s|.*char device redirected to (/dev/pts/[0-9]+) \(label $1\).*|\1|p" "$work/qemu.log"; }
ptys_named() { [ -n "$(pty_of uart)" ] && [ -n "$(pty_of usb)" ]; }
wait_for 30 ptys_named || { current=boot; fail "QEMU made no pseudo-terminals: $(cat "$work/qemu.log")"; }
# Each simulator ends at the end of its standard input: a pipe that this script holds.
start_simulator() {
  mkfifo "$work/$1.in"
  "$simulator" --attach "$2" --control "$work/$1.control" --log "$work/$1.commands" \
    <"$work/$1.in" >"$work/$1.out" 2>&1 &
  pids+=("$!")
  exec {holder}>"$work/$1.in"
}
start_simulator uart "$(pty_of uart)"
start_simulator usb "$(pty_of usb)"

boot_started=$SECONDS
current=boot
wait_for "$boot_limit" booted || fail "no SSH answer within $boot_limit s"
boot_time=$((SECONDS - boot_started))
echo "== [$arch] booted in $boot_time s (the kernel: $(guest uname -r))"

deb_name=${deb##*/}

# ---------------------------------------------------------------------------------------------
begin install
guest "cat >/root/$deb_name" <"$deb"
guest "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$deb_name" >"$work/apt.log" 2>&1 ||
  fail "apt install failed: $(tail -n 20 "$work/apt.log")"
installed() {
  [ "$(guest dpkg-query -W -f '\${Status}' quarno)" = "install ok installed" ] || fail "quarno is not installed"
  guest id -nG quarno | grep -qw dialout || fail "quarno is not in dialout: $(guest id quarno)"
  local mode
  mode=$(guest stat -c "'%a %U:%G'" /var/lib/quarno 2>&1) || true
  [ "$mode" = "750 quarno:quarno" ] || fail "/var/lib/quarno: $mode, not 750 quarno:quarno"
  [ "$(guest systemctl is-enabled quarno 2>&1)" = disabled ] || fail "the unit is enabled"
  [ "$(guest systemctl is-active quarno 2>&1)" = inactive ] || fail "the service runs"
}
installed
pass "Depends met offline, quarno in dialout, /var/lib/quarno 750, not enabled"

# ---------------------------------------------------------------------------------------------
# set_default <name> <value>: a line of /etc/default/quarno set as the operator sets it.
set_default() {
  guest "grep -q '^#\\?$1=' /etc/default/quarno && sed -i 's|^#\\?$1=.*|$1=$2|' /etc/default/quarno ||
    echo '$1=$2' >>/etc/default/quarno"
}
# reading_in_journal: a reading logged since the service last started.
reading_in_journal() {
  guest "journalctl -u quarno -o cat --no-pager _PID=\$(systemctl show -p MainPID --value quarno)" |
    grep -qE 'Temp: [0-9]+(\.[0-9]+)?$'
}
good_reading() { [[ "$(http GET /cmd/~G)" =~ ^200\ [0-9]+(\.[0-9]+)?$ ]]; }
# serving: the reading, the device's identity, the page and /metrics from this machine.
serving() {
  wait_for 60 reading_in_journal || fail "no reading in journalctl -u quarno"
  wait_for 30 good_reading || fail "GET /cmd/~G: $(http GET /cmd/~G)"
  local answer
  answer=$(http GET /cmd/~I)
  [[ "$answer" == "200 ~IQUARNO-1 "* ]] || fail "GET /cmd/~I: $answer"
  answer=$(http GET /)
  [[ "$answer" == "200 "*"<div id=\"root\">"* ]] || fail "GET / is not the dashboard: ${answer:0:200}"
  answer=$(http GET /metrics)
  grep -qE '^quarno_temperature_celsius [0-9]' <<<"$answer" || fail "GET /metrics: ${answer:0:300}"
  grep -qE '^quarno_reading_valid 1' <<<"$answer" || fail "GET /metrics: no valid reading"
}

begin uart
set_default QUARNO_PORT "/dev/$uart"
set_default QUARNO_ARGS -wv
guest systemctl enable --now quarno >/dev/null 2>&1 || fail "systemctl enable --now quarno"
serving
pass "/dev/$uart: $(http GET /cmd/~G | cut -d' ' -f2) °C in the journal and on port 8000, the page, /metrics"

# ---------------------------------------------------------------------------------------------
begin security
guest systemd-analyze security --no-pager --threshold=20 quarno.service >"$work/security" 2>&1 ||
  fail "exposure above 2.0: $(tail -n 3 "$work/security")"
level=$(sed -nE 's/.*Overall exposure level for quarno.service: ([0-9.]+ .*)/\1/p' "$work/security")
[ -n "$level" ] || fail "no exposure level: $(tail -n 3 "$work/security")"
pass "the running unit: $level"

# ---------------------------------------------------------------------------------------------
# line_settings <device>: while quarno holds the port (the simulator answers late, so each
# exchange keeps it open for most of a second), the driver's settings as stty reads them from
# another process, and a second opener (the service's own user) refused.
line_settings() {
  local device=$1 name=$2
  echo "delay=700" >"$work/$name.control"
  # shellcheck disable=SC2016
  guest "device=$device"'
    for _ in $(seq 300); do
      pid=$(systemctl show -p MainPID --value quarno)
      held() { ls -l /proc/$pid/fd 2>/dev/null | grep -q " -> $device\$"; }
      if held; then
        settings=$(stty -F $device -a 2>&1)
        second=$(timeout 5 setpriv --reuid=quarno --regid=quarno --init-groups sh -c "exec 3<>$device" 2>&1 &&
          echo OPENED || true)
        if held; then
          echo "$settings"
          echo "second opener: $second"
          exit 0
        fi
      fi
      sleep 0.05
    done
    echo "quarno never held $device"
    exit 1' >"$work/termios" 2>&1 || fail "$(cat "$work/termios")"
  rm -f "$work/$name.control"
  local flag
  for flag in "speed 115200 baud" cs8 -parenb -parodd -cmspar -cstopb -crtscts clocal cread -inpck \
    -istrip -ignbrk -brkint -ignpar -parmrk -inlcr -igncr -icrnl -iuclc -ixon -ixany -ixoff -opost \
    -isig -icanon -iexten -echo -echoe -echok -echonl -echoctl -echoprt -echoke "min = 1" "time = 0"; do
    grep -qE "(^|[ ;])$flag([ ;]|$)" "$work/termios" || fail "$device lacks $flag: $(cat "$work/termios")"
  done
  grep -q "second opener: .*Device or resource busy" "$work/termios" ||
    fail "a second opener was not refused: $(grep 'second opener' "$work/termios")"
}

begin termios
line_settings "/dev/$uart" uart
pass "/dev/$uart held at 115200 cs8 -parenb -cstopb raw -crtscts -ixon -ixoff, a second open: EBUSY"

# ---------------------------------------------------------------------------------------------
begin filter
guest "mkdir -p /etc/systemd/system/quarno.service.d && printf '[Service]\nSystemCallErrorNumber=\n' \
  >/etc/systemd/system/quarno.service.d/kill-on-refused-call.conf && systemctl daemon-reload"
[ "$(guest systemctl show -p SystemCallErrorNumber --value quarno)" != 1 ] ||
  fail "the drop-in left SystemCallErrorNumber=EPERM"
guest "cat >/etc/quarno-test-ca.pem" <"$peer_ca"
set_default QUARNO_ARGS -wcv
set_default QUARNO_CLOUD_URL https://cloud-peer.test
set_default CURL_CA_BUNDLE /etc/quarno-test-ca.pem
account=0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c
peer_command "answer 200 {\"id\":\"$account\",\"balance\":5}" >/dev/null
peer_command clear >/dev/null
guest systemctl restart quarno
wait_for 60 good_reading || fail "no reading after the restart: $(http GET /cmd/~G)"
settings="{\"ConEn\":true,\"ConUID\":\"$account\",\"ConDev\":\"4c1f0e9a-2b3d-4e5f-8a7b-6c5d4e3f2a1b\",\"ConAlias\":\"Bench 7\",\"ConAlert\":true,\"ConAlertVal\":30,\"ConAlertSens\":1,\"ConAlertTimeout\":600}"
answer=$(http POST /settings -H 'Content-Type: application/json' --data "$settings")
[ "${answer%% *}" = 200 ] || fail "POST /settings: $answer"
answer=$(http POST /settings -H 'Content-Type: application/x-www-form-urlencoded' \
  --data "ConEn=on&ConUID=$account&ConAlias=Bench+7")
[ "${answer%% *}" = 200 ] || fail "POST /settings (form): $answer"
answer=$(http GET /con/user -H "id: $account")
[ "${answer%% *}" = 200 ] || fail "GET /con/user through the peer: $answer"
answer=$(http POST /con/create)
[ "${answer%% *}" = 200 ] || fail "POST /con/create through the peer: $answer"
for path in / /index.html /monitor /metrics /settings /uptime /cmd/~I /cmd/~UX /cmd/~G /nothing; do
  http GET "$path" >/dev/null
done
http OPTIONS /settings -H 'Access-Control-Request-Headers: id' >/dev/null
# A restart: the first reading after it goes to the peer as a state report.
guest systemctl restart quarno
state_reported() { [[ "$(peer_command requests)" == *"POST /state/"* ]]; }
wait_for 60 state_reported || fail "no state report reached the peer: $(peer_command requests)"
sleep 5
wait_for 30 good_reading || fail "no reading: $(http GET /cmd/~G)"
[ "$(guest systemctl is-active quarno)" = active ] || fail "the service is $(guest systemctl is-active quarno)"
[ "$(guest systemctl show -p NRestarts --value quarno)" = 0 ] || fail "the service died and was restarted"
pass "refused calls kill: the device, the API, POST /settings, /con/user, /con/create, a state report; alive"

# ---------------------------------------------------------------------------------------------
begin usb
by_id=""
find_adapter() { by_id=$(guest ls /dev/serial/by-id/ 2>/dev/null | head -n 1) && [ -n "$by_id" ]; }
wait_for 30 find_adapter || fail "no USB serial adapter under /dev/serial/by-id: $(guest 'ls -l /dev/ttyUSB* /dev/serial 2>&1; lsmod | grep -i usb')"
target=$(guest readlink -f "/dev/serial/by-id/$by_id")
[[ "$target" == /dev/ttyUSB* ]] || fail "/dev/serial/by-id/$by_id is $target"
driver=$(guest "basename \$(readlink /sys/class/tty/${target#/dev/}/device/driver)")
set_default QUARNO_PORT "/dev/serial/by-id/$by_id"
guest systemctl restart quarno
serving
line_settings "$target" usb
pass "/dev/serial/by-id/$by_id ($target, driver $driver): readings, held at 115200 8N1 raw, EBUSY"

# ---------------------------------------------------------------------------------------------
begin persist
settings="{\"ConEn\":true,\"ConUID\":\"$account\",\"ConDev\":\"4c1f0e9a-2b3d-4e5f-8a7b-6c5d4e3f2a1b\",\"ConAlias\":\"Shelf 3\",\"ConAlert\":true,\"ConAlertVal\":-4,\"ConAlertSens\":2,\"ConAlertTimeout\":900}"
answer=$(http POST /settings -H 'Content-Type: application/json' --data "$settings")
[ "${answer%% *}" = 200 ] || fail "POST /settings: $answer"
stored=$(http GET /settings)
[[ "$stored" == "200 "*'"ConAlias":"Shelf 3"'*'"ConAlertVal":-4'* ]] || fail "GET /settings: $stored"
settings_file() {
  local mode
  mode=$(guest stat -c "'%a %U:%G'" /var/lib/quarno/settings.json 2>&1) || true
  [ "$mode" = "600 quarno:quarno" ] || fail "settings.json: $mode, not 600 quarno:quarno"
}
settings_file
guest systemctl restart quarno
wait_for 60 good_reading || fail "no reading after the restart"
[ "$(http GET /settings)" = "$stored" ] || fail "after a restart: $(http GET /settings), not $stored"
settings_file
reboot_started=$SECONDS
guest systemctl reboot || true
wait_for 120 eval '! booted' || fail "the guest did not go down"
wait_for "$boot_limit" booted || fail "no SSH answer within $boot_limit s of the reboot"
reboot_time=$((SECONDS - reboot_started))
[ "$(guest systemctl is-enabled quarno)" = enabled ] || fail "not enabled after the reboot"
# SSH answers before the boot has ended; under a loaded emulator the rest of it can take minutes.
guest timeout "$boot_limit" systemctl is-system-running --wait >/dev/null 2>&1 || true
wait_for 60 good_reading || fail "no reading after the reboot: $(guest systemctl status quarno --no-pager 2>&1 | tail -n 20)"
[ "$(guest systemctl is-active quarno)" = active ] || fail "the service did not start at boot"
[ "$(http GET /settings)" = "$stored" ] || fail "after the reboot: $(http GET /settings), not $stored"
settings_file
guest journalctl -b -u quarno --no-pager >"$work/boot-journal" 2>&1
grep -q "Couldn't resolve device group" "$work/boot-journal" &&
  fail "at boot systemd could not allow the serial devices: $(grep "resolve device" "$work/boot-journal")"
pass "settings kept over a restart and a reboot ($reboot_time s), 600 quarno:quarno, started at boot"

# ---------------------------------------------------------------------------------------------
begin hotplug
pid=$(guest systemctl show -p MainPID --value quarno)
monitor "device_del adapter" >/dev/null
gone() { ! guest test -e "$target"; }
wait_for 30 gone || fail "$target still there after device_del"
invalid() { [[ "$(http GET /cmd/~G)" == "400 "* ]]; }
wait_for 30 invalid || fail "the reading stays valid without the adapter: $(http GET /cmd/~G)"
answer=$(http GET /cmd/~I)
[ "$answer" = "200 Err" ] || fail "GET /cmd/~I without the adapter: $answer"
grep -q '^quarno_reading_valid 0' <<<"$(http GET /metrics)" || fail "/metrics shows a valid reading without the adapter"
monitor "device_add $adapter" >/dev/null
back() { guest test -e "$target"; }
wait_for 30 back || fail "$target did not come back: $(guest 'ls /dev/ttyUSB*' 2>&1)"
guest test -e "/dev/serial/by-id/$by_id" || fail "the adapter came back under another name: $(guest ls /dev/serial/by-id/)"
wait_for 60 good_reading || fail "no reading after the adapter came back: $(http GET /cmd/~G)"
[ "$(guest systemctl show -p MainPID --value quarno)" = "$pid" ] || fail "the service was restarted"
[ "$(guest 'ls /dev/ttyUSB*')" = "$target" ] || fail "the adapter came back as $(guest 'ls /dev/ttyUSB*')"
fds=$(guest "ls -l /proc/$pid/fd | grep -c -e tty -e deleted" || true)
((fds <= 1)) || fail "quarno holds $fds descriptors of terminals: $(guest ls -l /proc/$pid/fd)"
pass "readings invalid while unplugged, back by themselves in the same process, again $target"

# ---------------------------------------------------------------------------------------------
begin no-sigsys
guest journalctl --no-pager -o cat -u quarno >"$work/journal" 2>&1
if grep -E "code=(killed|dumped)|status=(31|SYS)|Main process exited" "$work/journal" | grep -v "status=0/SUCCESS" |
  grep -q .; then
  fail "the service died: $(grep -E 'code=|status=|Main process' "$work/journal")"
fi
pass "systemd saw no death of the service in this run"

# ---------------------------------------------------------------------------------------------
begin remove
guest "rm -rf /etc/systemd/system/quarno.service.d && systemctl daemon-reload"
guest "DEBIAN_FRONTEND=noninteractive apt remove -y quarno" >"$work/apt.log" 2>&1 ||
  fail "apt remove: $(tail -n 20 "$work/apt.log")"
[ "$(guest systemctl is-active quarno 2>&1)" != active ] || fail "apt remove left the service running"
guest test -f /var/lib/quarno/settings.json || fail "apt remove took the settings"
guest "DEBIAN_FRONTEND=noninteractive apt purge -y quarno" >"$work/apt.log" 2>&1 ||
  fail "apt purge: $(tail -n 20 "$work/apt.log")"
for path in /var/lib/quarno /etc/default/quarno /etc/systemd/system/multi-user.target.wants/quarno.service; do
  guest test ! -e "$path" -a ! -L "$path" || fail "apt purge left $path"
done
guest getent passwd quarno >/dev/null || fail "apt purge removed the user quarno"
guest "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$deb_name" >"$work/apt.log" 2>&1 ||
  fail "installing again: $(tail -n 20 "$work/apt.log")"
installed
pass "remove stops it, purge removes settings, environment file and enablement, keeps the user; reinstall"

echo "== [$arch] results (boot $boot_time s, checks $((SECONDS - boot_started - boot_time)) s, all $((SECONDS - started)) s)"
printf '%s\n' "${results[@]}"
