#!/usr/bin/env bash
# The package installed and run the way an operator does it, on Debian 12 booted under QEMU
# (tests/system/image.sh makes the disk): apt installs the package on the clean system, the
# service runs under systemd as PID 1 on the real serial drivers of an emulated UART and an
# emulated USB serial adapter, the device simulator sits at the far end of both lines, and the
# cloud test peer is reached through a forwarded address. The checks, in order:
#
#   install      apt install: Depends met offline, user quarno in dialout, /var/lib/quarno 0750,
#                the unit not enabled
#   first-run    the port, the switches with the MQTT output and its password set, enable --now:
#                the seconds from the start of apt install to the first reading in GET /readings
#                and to the retained discovery record on the broker (a figure of the summary)
#   uart         the UART as the port: readings in the journal, the reading, the page and
#                /metrics on the forwarded port 8000
#   security     systemd-analyze security of the running unit at most 2.0
#   termios      the line settings the driver holds while quarno has the port, and exclusive
#                mode refusing a second opener
#   lock         a second quarno on the service's port refused (status 1, the holder's PID named),
#                the service reading on
#   filter       a drop-in that makes a refused system call kill the service; the device, the
#                API (each answer's status), POST /settings, the account calls and a state
#                report made after the restart: the same process lives throughout
#   outputs      under the unit's sandbox and that filter, the MQTT output to a broker with TLS
#                and a password file: the retained discovery record, temperature and
#                availability; the broker restarted: publishing again within 30 s; GET /readings;
#                the process filtered (Seccomp: 2) and never killed
#   clock        the guest's clock set days ahead and back, as NTP does on a board without a
#                battery clock: readings go on in the same process, GET /readings in the new time
#   usb          the USB adapter (its /dev/serial/by-id name) as the port: readings, termios
#   persist      POST /settings, a restart and a reboot: the settings kept, settings.json 0600 and
#                quarno's, the service started at boot
#   hotplug      the adapter unplugged and plugged back (QEMU's monitor): readings invalid while
#                it is gone, back by themselves, no restart, the node under the same name, no
#                descriptor of the node that went
#   no-sigsys    over the whole run, systemd never saw the service killed
#   remove       apt remove stops it (inactive, no process of user quarno left); apt purge
#                removes the settings, the log, the environment file and the enablement, keeps
#                the user; installing again works
#   upgrade      the former package (version 1.0, its environment file readable for all) running
#                with the operator's port and settings; apt-get install -y of this one with no
#                terminal: a new process of the new program, the environment file 0600 with the
#                operator's port, settings.json byte for byte, readings within 10 s
#
# Usage: run.sh <arch> <image dir> <package.deb> <quarno-sim> <cloud-peer>
# Runs QEMU and everything it talks to in a private network namespace (needs root); the guest's
# network is QEMU's user mode with restrict=on: only the forwarded ports, nothing leaves the
# machine. The MQTT broker (mosquitto, TLS from a throwaway authority, a password file) runs on
# this side, reached from the guest as mqtt-broker.test like the cloud peer. Prints each check's
# result and the time of each stage, and the first run's figure on a FIGURE line; exits 1 at the
# first failure.
set -euo pipefail

arch=$1 image=$(realpath "$2") deb=$(realpath "$3") simulator=$(realpath "$4") peer=$(realpath "$5")

if [ "$(id -u)" -ne 0 ]; then
  echo "system test: needs root (a network namespace of its own)" >&2
  exit 1
fi
if [ -z "${QUARNO_SYSTEM_TEST_INSIDE:-}" ]; then
  export QUARNO_SYSTEM_TEST_INSIDE=1
  exec unshare --net --mount "$0" "$@"
fi
ip link set lo up
# QEMU's ends of the two serial lines are pseudo-terminals of a devpts instance of the test's
# own (in its mount namespace), so that no process elsewhere on the machine that reopens an old
# /dev/pts/N can reach them.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts /dev/pts
mount --bind /dev/pts/ptmx /dev/ptmx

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
# QEMU runs these for each connection of the guest to a forwarded address.
forward() {
  cat >"$work/$1" <<EOF
#!/bin/sh
echo "connection \$(date +%T)" >>"$work/$1.log"
exec socat STDIO TCP:127.0.0.1:$2 2>>"$work/$1.log"
EOF
  chmod +x "$work/$1"
}
forward forward "$peer_port"
forward forward-broker 8883

# The MQTT broker, reached from the guest as mqtts://mqtt-broker.test (10.0.2.101:8883): TLS
# with a certificate of a throwaway authority, logins from a password file (quarno for the
# service; watcher for this side, which reads back on a plain listener of its own).
mkdir "$work/broker"
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key[@]}" -keyout "$work/broker/ca.key" -out "$work/broker/ca.pem" -days 30 \
  -subj "/CN=quarno system test broker CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$work/broker/openssl.log"
openssl req -new "${key[@]}" -keyout "$work/broker/server.key" -out "$work/broker/server.csr" \
  -subj "/CN=mqtt-broker.test" 2>>"$work/broker/openssl.log"
printf 'subjectAltName=DNS:mqtt-broker.test\nextendedKeyUsage=serverAuth\n' >"$work/broker/server.ext"
openssl x509 -req -in "$work/broker/server.csr" -CA "$work/broker/ca.pem" -CAkey "$work/broker/ca.key" \
  -CAcreateserial -days 30 -extfile "$work/broker/server.ext" -out "$work/broker/server.pem" \
  2>>"$work/broker/openssl.log"
mqtt_password='seven words and a #'
: >"$work/broker/passwords"
mosquitto_passwd -b "$work/broker/passwords" quarno "$mqtt_password"
mosquitto_passwd -b "$work/broker/passwords" watcher watch
cat >"$work/broker/broker.conf" <<EOF
user root
per_listener_settings false
allow_anonymous false
password_file $work/broker/passwords
persistence false
log_dest stderr
listener 1883 127.0.0.1
listener 8883 127.0.0.1
certfile $work/broker/server.pem
keyfile $work/broker/server.key
EOF
broker_pid=""
start_broker() {
  mosquitto -c "$work/broker/broker.conf" >>"$work/broker/broker.log" 2>&1 &
  broker_pid=$!
  pids+=("$broker_pid")
  local status
  for _ in $(seq 100); do
    # 27: the wait ran out, on a connection that the broker took.
    status=0
    mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t probe -W 1 -C 1 >/dev/null 2>&1 || status=$?
    [ "$status" -eq 27 ] && return 0
    sleep 0.1
  done
  fail "the broker never took a connection: $(tail -n 20 "$work/broker/broker.log")"
}
stop_broker() {
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
}
sensor=Q1-004711
discovery_topic=homeassistant/sensor/quarno_$sensor/temperature/config
# retained <topic>: "<retain flag> <payload>" of the message that the broker keeps for the
# topic, or nothing.
retained() {
  mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "$1" -C 1 -W 2 -F '%r %p' 2>/dev/null || true
}
discovery_retained() { [[ "$(retained "$discovery_topic")" == "1 {"*'"device_class":"temperature"'* ]]; }
temperature_retained() { [[ "$(retained "quarno/$sensor/temperature")" =~ ^1\ -?[0-9]+(\.[0-9]+)?$ ]]; }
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

start_broker

echo "== [$arch] boot"
"${qemu[@]}" -m 1024 -smp 2 -nodefaults -display none -no-user-config \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=$console" \
  -drive "file=$image/disk.raw,format=raw,if=virtio,snapshot=on" \
  "${machine[@]}" \
  -chardev pty,id=usb -device qemu-xhci,id=xhci -device "$adapter" \
  -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=tcp:127.0.0.1:8000-:8000,guestfwd=tcp:10.0.2.100:443-cmd:$work/forward,guestfwd=tcp:10.0.2.101:8883-cmd:$work/forward-broker" \
  -device virtio-net-pci,netdev=net \
  -monitor tcp:127.0.0.1:4444,server=on,wait=off \
  >"$work/qemu.log" 2>&1 &
qemu_pid=$!
pids+=("$qemu_pid")

# The far ends of the two lines: QEMU names its pseudo-terminals on start.
pty_of() { sed -nE "s|.*char device redirected to (/dev/pts/[0-9]+) \(label $1\).*|\1|p" "$work/qemu.log"; }
ptys_named() { [ -n "$(pty_of uart)" ] && [ -n "$(pty_of usb)" ]; }
wait_for 30 ptys_named || { current=boot; fail "QEMU made no pseudo-terminals: $(cat "$work/qemu.log")"; }
for line in uart usb; do
  [ "$(stat -c %d "$(pty_of $line)")" != "$(stat -L -c %d "/proc/$PPID/root$(pty_of $line)" 2>/dev/null)" ] ||
    { current=boot; fail "$(pty_of $line) is the machine's terminal of that name"; }
done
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
# The forwarded peers by name, and one bundle of both throwaway authorities for the service
# (CURL_CA_BUNDLE for the cloud calls, SSL_CERT_FILE for the broker).
guest "echo '10.0.2.101 mqtt-broker.test' >>/etc/hosts"
cat "$peer_ca" "$work/broker/ca.pem" | guest "cat >/etc/quarno-test-ca.pem"
mqtt_args="-wv --mqtt mqtts://quarno@mqtt-broker.test"

# ---------------------------------------------------------------------------------------------
begin install
guest "cat >/root/$deb_name" <"$deb"
install_started=$SECONDS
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
# main_pid: the service's process now; a restart by systemd (after a death) changes it, where
# NRestarts would count only since the last restart by hand.
main_pid() { guest systemctl show -p MainPID --value quarno; }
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

# has_readings: GET /readings holds a reading.
has_readings() { [[ "$(http GET '/readings?window=60&points=30')" =~ ^200\ .*\"points\":\[.*\[-?[0-9] ]]; }

begin first-run
# What an operator does after apt install: the port, the switches and the broker's password,
# then the service enabled and started.
set_default QUARNO_PORT "/dev/$uart"
set_default QUARNO_ARGS "\"$mqtt_args\""
set_default QUARNO_MQTT_PASSWORD "\"$mqtt_password\""
set_default SSL_CERT_FILE /etc/quarno-test-ca.pem
guest systemctl enable --now quarno >/dev/null 2>&1 || fail "systemctl enable --now quarno"
first_reading="" first_discovery=""
first_run_done() {
  [ -n "$first_reading" ] || ! has_readings || first_reading=$((SECONDS - install_started))
  [ -n "$first_discovery" ] || ! discovery_retained || first_discovery=$((SECONDS - install_started))
  [ -n "$first_reading" ] && [ -n "$first_discovery" ]
}
wait_for 180 first_run_done ||
  fail "after 180 s: a reading in GET /readings ${first_reading:-no}, the discovery record ${first_discovery:-no}: $(tail -n 5 "$work/broker/broker.log")"
first_run="first reading in GET /readings $first_reading s, discovery record on the broker $first_discovery s after apt install began"
echo "FIGURE [$arch] first run: $first_run"
pass "$first_run"

begin uart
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
# another process, and a second opener (the service's own user) refused. quarno closes the port
# between exchanges, and on a loaded machine a second opener may start while one exchange holds
# it and open it between two: one refusal shows exclusive mode; an opener that got through ten
# times over, with the port held before and after each, shows none.
line_settings() {
  local device=$1 name=$2
  echo "delay=700" >"$work/$name.control"
  # shellcheck disable=SC2016
  guest "device=$device"'
    opened=0
    for _ in $(seq 300); do
      pid=$(systemctl show -p MainPID --value quarno)
      held() { ls -l /proc/$pid/fd 2>/dev/null | grep -q " -> $device\$"; }
      if held; then
        settings=$(stty -F $device -a 2>&1)
        second=$(timeout 5 setpriv --reuid=quarno --regid=quarno --init-groups sh -c "exec 3<>$device" 2>&1 &&
          echo OPENED || true)
        if held; then
          case "$second" in OPENED) opened=$((opened + 1)) ;; esac
          if [ "$second" != OPENED ] || [ "$opened" -ge 10 ]; then
            echo "$settings"
            echo "second opener: $second"
            exit 0
          fi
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
begin lock
# A second quarno on the service's port, as an operator might start one by hand: refused with
# status 1 and a line that names the holder; the service reads on in the same process.
pid=$(main_pid)
second=$(guest "cd /tmp && timeout 30 quarno /dev/$uart -v 2>&1; echo status=\$?")
[[ "$second" == *status=1 ]] || fail "a second quarno on /dev/$uart was not refused: $second"
grep -q "in use by process $pid\b" <<<"$second" || fail "the refusal does not name the service's process $pid: $second"
wait_for 30 good_reading || fail "no reading after the second quarno: $(http GET /cmd/~G)"
[ "$(main_pid)" = "$pid" ] || fail "the service was restarted (pid $pid, now $(main_pid))"
pass "a second quarno on /dev/$uart: status 1, \"$(grep -m1 'in use' <<<"$second" | sed -E 's/^[0-9/-]+ [0-9:.]+ //')\""

# ---------------------------------------------------------------------------------------------
begin filter
guest "mkdir -p /etc/systemd/system/quarno.service.d && printf '[Service]\nSystemCallErrorNumber=\n' \
  >/etc/systemd/system/quarno.service.d/kill-on-refused-call.conf && systemctl daemon-reload"
[ "$(guest systemctl show -p SystemCallErrorNumber --value quarno)" != 1 ] ||
  fail "the drop-in left SystemCallErrorNumber=EPERM"
set_default QUARNO_ARGS "\"-wcv --mqtt mqtts://quarno@mqtt-broker.test\""
set_default QUARNO_CLOUD_URL https://cloud-peer.test
set_default CURL_CA_BUNDLE /etc/quarno-test-ca.pem
account=0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c
peer_command "answer 200 {\"id\":\"$account\",\"balance\":5}" >/dev/null
peer_command clear >/dev/null
guest systemctl restart quarno
wait_for 60 good_reading || fail "no reading after the restart: $(http GET /cmd/~G)"
pid=$(main_pid)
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
for call in "GET / 200" "GET /index.html 200" "GET /monitor 200" "GET /metrics 200" "GET /settings 200" \
  "GET /uptime 200" "GET /cmd/~I 200" "GET /cmd/~UX 200" "GET /cmd/~G 200" "GET /nothing 404" \
  "GET /readings 200" "OPTIONS /settings 204"; do
  read -r method path expected <<<"$call"
  answer=$(http "$method" "$path" -H 'Access-Control-Request-Headers: id')
  [ "${answer%% *}" = "$expected" ] || fail "$method $path: ${answer:0:200}, not $expected"
done
[ "$(main_pid)" = "$pid" ] || fail "the service died and was restarted (pid $pid, now $(main_pid))"
# A restart: the first reading after it goes to the peer as a state report; the peer's log is
# cleared first, so that only a report of the new process counts.
peer_command clear >/dev/null
guest systemctl restart quarno
pid=$(main_pid)
state_reported() { [[ "$(peer_command requests)" == *"POST /state/"* ]]; }
wait_for 60 state_reported || fail "no state report reached the peer: $(peer_command requests)"
sleep 5
wait_for 30 good_reading || fail "no reading: $(http GET /cmd/~G)"
[ "$(guest systemctl is-active quarno)" = active ] || fail "the service is $(guest systemctl is-active quarno)"
[ "$(main_pid)" = "$pid" ] || fail "the service died and was restarted (pid $pid, now $(main_pid))"
[ "$(guest systemctl show -p NRestarts --value quarno)" = 0 ] || fail "the service died and was restarted"
pass "refused calls kill: the device, the API, POST /settings, /con/user, /con/create, a state report; alive"

# ---------------------------------------------------------------------------------------------
begin outputs
# The MQTT output under the unit's sandbox and with the filter's drop-in still in place: a
# refused call of the MQTT thread would kill the process.
wait_for 60 discovery_retained || fail "no discovery record on the broker: $(retained "$discovery_topic")"
wait_for 30 temperature_retained || fail "no temperature on the broker: $(retained "quarno/$sensor/temperature")"
[ "$(retained "quarno/$sensor/availability")" = "1 online" ] ||
  fail "availability: $(retained "quarno/$sensor/availability")"
wait_for 30 has_readings || fail "GET /readings holds no reading: $(http GET '/readings?window=60&points=30')"
seccomp=$(guest "grep '^Seccomp:' /proc/$pid/status" | tr -s ' \t' ' ')
[ "$seccomp" = "Seccomp: 2" ] || fail "the service's process is not filtered: $seccomp"
[ "$(main_pid)" = "$pid" ] || fail "the service died and was restarted (pid $pid, now $(main_pid))"
guest journalctl -u quarno -o cat --no-pager "_PID=$pid" >"$work/outputs-journal" 2>&1
grep -q "MQTT: connected to" "$work/outputs-journal" || fail "no MQTT connection in the log: $(tail -n 5 "$work/outputs-journal")"
# The broker restarted (it keeps nothing: persistence off): publishing again within 30 s.
stop_broker
sleep 3
start_broker
restarted=$SECONDS
wait_for 30 temperature_retained ||
  fail "no temperature within 30 s of the broker's restart: $(guest journalctl -u quarno -o cat --no-pager -n 5 | grep MQTT)"
resumed=$((SECONDS - restarted))
wait_for 30 discovery_retained || fail "no discovery record after the broker's restart"
[ "$(retained "quarno/$sensor/availability")" = "1 online" ] ||
  fail "availability after the broker's restart: $(retained "quarno/$sensor/availability")"
[ "$(main_pid)" = "$pid" ] || fail "the service died and was restarted (pid $pid, now $(main_pid))"
pass "mqtts with a password: discovery, temperature and availability retained, again $resumed s after the broker's restart; GET /readings, Seccomp: 2, the same process"

# ---------------------------------------------------------------------------------------------
begin clock
# readings_now: "<now> <newest bucket's time>" of GET /readings, the newest bucket with a reading.
readings_now() {
  local answer now start step points count
  answer=$(http GET '/readings?window=120&points=60')
  [[ "$answer" =~ \"now\":([0-9]+).*\"step\":([0-9]+),\"start\":([0-9]+),.*\"points\":\[(.*)\]\} ]] || return 1
  now=${BASH_REMATCH[1]} step=${BASH_REMATCH[2]} start=${BASH_REMATCH[3]} points=${BASH_REMATCH[4]}
  # The points: "[min,max,mean,failed]" or null each; the newest is the last.
  count=$(grep -oE '\[[^]]*\]|null' <<<"$points" | wc -l)
  [[ "$points" =~ \]$ ]] || return 1
  echo "$now $((start + (count - 1) * step))"
}
# in_time <seconds>: GET /readings's now within 30 s of the guest's clock, its newest bucket a
# reading within 30 s of that.
in_time() {
  local clock answer
  clock=$(guest date +%s)
  answer=$(readings_now) || return 1
  read -r now newest <<<"$answer"
  ((now - clock < 30 && clock - now < 30 && now - newest < 30 && newest - now < 30))
}
pid=$(main_pid)
for shift in "+3 days" "-3 days"; do
  guest "date -s '$shift' >/dev/null"
  sleep 6
  wait_for 30 good_reading || fail "no reading with the clock set $shift: $(http GET /cmd/~G)"
  wait_for 30 in_time || fail "GET /readings with the clock set $shift (guest: $(guest date +%s)): $(http GET '/readings?window=120&points=60' | cut -c1-300)"
  [ "$(main_pid)" = "$pid" ] || fail "the service was restarted when the clock moved $shift"
done
[ "$(guest systemctl show -p NRestarts --value quarno)" = 0 ] || fail "the service died and was restarted"
pass "set 3 days ahead and back: readings on, GET /readings in the guest's time, the same process"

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
guest "ls -l /proc/$pid/fd" >"$work/fds"
! grep -q deleted "$work/fds" || fail "quarno holds a descriptor of the node that went: $(cat "$work/fds")"
fds=$(grep -c tty "$work/fds" || true)
((fds <= 1)) || fail "quarno holds $fds descriptors of terminals: $(cat "$work/fds")"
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
state=$(guest systemctl is-active quarno 2>&1 || true)
[ "$state" = inactive ] || fail "after apt remove the service is $state, not inactive"
# shellcheck disable=SC2016
left=$(guest 'for p in /proc/[0-9]*; do [ "$(stat -c %U "$p" 2>/dev/null)" = quarno ] && cat "$p/cmdline" | tr "\0" " " && echo; done; true')
[ -z "$left" ] || fail "processes of user quarno left after apt remove: $left"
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

# ---------------------------------------------------------------------------------------------
begin upgrade
# The former package: this one with the version 1.0 that every build had, its environment file
# readable for all as it was then, and a postinst that leaves that file so.
version=$(dpkg-deb -f "$deb" Version)
dpkg --compare-versions "$version" gt 1.0 || fail "this package's version $version is not above 1.0"
old_deb=quarno_1.0_$arch.deb
dpkg-deb -R "$deb" "$work/old"
sed -i 's/^Version: .*/Version: 1.0/' "$work/old/DEBIAN/control"
sed -i -E 's#^( *)(chown root:root|chmod 0600) /etc/default/quarno$#\1:#' "$work/old/DEBIAN/postinst"
chmod 0644 "$work/old/etc/default/quarno"
dpkg-deb --root-owner-group -Zxz -b "$work/old" "$work/$old_deb" >/dev/null
guest "cat >/root/$old_deb" <"$work/$old_deb"
guest "DEBIAN_FRONTEND=noninteractive apt purge -y quarno" >"$work/apt.log" 2>&1 ||
  fail "apt purge: $(tail -n 20 "$work/apt.log")"
guest "cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./$old_deb" >"$work/apt.log" 2>&1 ||
  fail "installing the former package: $(tail -n 20 "$work/apt.log")"
[ "$(guest stat -c %a /etc/default/quarno)" = 644 ] || fail "the former package's environment file is not 644"
# The operator's port and settings.
set_default QUARNO_PORT "/dev/$uart"
set_default QUARNO_ARGS -wv
guest systemctl enable --now quarno >/dev/null 2>&1 || fail "systemctl enable --now quarno (the former package)"
wait_for 60 good_reading || fail "no reading from the former package: $(http GET /cmd/~G)"
settings="{\"ConEn\":false,\"ConUID\":\"\",\"ConDev\":\"4c1f0e9a-2b3d-4e5f-8a7b-6c5d4e3f2a1b\",\"ConAlias\":\"Cellar 2\",\"ConAlert\":true,\"ConAlertVal\":12,\"ConAlertSens\":1,\"ConAlertTimeout\":300}"
answer=$(http POST /settings -H 'Content-Type: application/json' --data "$settings")
[ "${answer%% *}" = 200 ] || fail "POST /settings: $answer"
stored=$(guest sha256sum /var/lib/quarno/settings.json)
old_pid=$(main_pid)
# The upgrade as an unattended one runs it: no terminal, no answer to any question.
guest "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y ./$deb_name </dev/null" >"$work/apt.log" 2>&1 ||
  fail "apt-get install -y of $version over 1.0: $(tail -n 20 "$work/apt.log")"
upgraded=$SECONDS
wait_for 10 good_reading || fail "no reading within 10 s of the upgrade: $(http GET /cmd/~G)"
first_new_reading=$((SECONDS - upgraded))
[ "$(guest dpkg-query -W -f '\${Version}' quarno)" = "$version" ] ||
  fail "installed: $(guest dpkg-query -W -f '\${Version}' quarno), not $version: $(tail -n 20 "$work/apt.log")"
new_pid=$(main_pid)
[ -n "$new_pid" ] && [ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ] ||
  fail "the upgrade did not restart the service (pid $old_pid, now $new_pid)"
exe=$(guest readlink "/proc/$new_pid/exe")
[ "$exe" = /usr/bin/quarno ] || fail "the service runs $exe"
mode=$(guest stat -c "'%a %U:%G'" /etc/default/quarno)
[ "$mode" = "600 root:root" ] || fail "/etc/default/quarno after the upgrade: $mode"
guest grep -qx "QUARNO_PORT=/dev/$uart" /etc/default/quarno || fail "the operator's port is gone: $(guest cat /etc/default/quarno)"
! guest "su -s /bin/sh nobody -c 'cat /etc/default/quarno'" >/dev/null 2>&1 || fail "another user reads /etc/default/quarno"
[ "$(guest sha256sum /var/lib/quarno/settings.json)" = "$stored" ] || fail "settings.json changed over the upgrade"
pass "1.0 to $version: the new program in a new process, a reading $first_new_reading s after apt-get, /etc/default/quarno 600 with the operator's port, settings.json kept"

echo "== [$arch] results (boot $boot_time s, checks $((SECONDS - boot_started - boot_time)) s, all $((SECONDS - started)) s)"
printf '%s\n' "${results[@]}"
echo "FIGURE [$arch] first run: $first_run"
