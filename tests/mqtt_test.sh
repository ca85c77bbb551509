#!/usr/bin/env bash
# The MQTT output of the real program against a real broker (mosquitto) in the test's own
# network, with a password file and a TLS listener whose certificate comes from a throwaway
# authority; what it publishes is read back with mosquitto_sub.
#
#   publish: (web mode, port 8000) the discovery record, the temperature and the availability
#            with their payloads and retained flags; a new display name through POST /settings
#            (an empty one: the model's) and Home Assistant's "online" announcement publish the
#            discovery record again; a
#            device that stops answering turns the sensor "offline" and back; kill -9 leaves
#            the last will "offline". Beside it: a wrong password (one clear line, readings go
#            on), TLS against the test authority, and TLS to a certificate that nothing trusts
#            (refused, nothing published).
#            A broker that takes the connection and never answers is given up after 10 s
#            (one line), and the readings go on meanwhile.
#   outage:  (console mode) the broker stopped for 30 s and started again: the readings never
#            pause, publishing resumes, and the log has one line each way (and one more where
#            the reason changes, from the lost connection to the refused attempts). Then SIGTERM:
#            "offline" retained after a clean end of the session, status 0, within 2 s.
#   tls:     (console mode) the TLS broker restarted five times: publishing resumes within 30 s
#            after each; a broker whose certificate fails, then is fixed and restarted: quarno
#            connects within 30 s.
#   takeover: two quarnos of one sensor (the same client id) for 60 s: at most 10 changes of
#            the availability, and a line that names the take-over.
#   stall:   a broker whose SYNs are dropped (a full listen queue) is given up after 10 s, a name
#            lookup that never answers (a resolver that swallows the queries) after 10 s, and a
#            broker that stops answering after the login (SIGSTOP) within 1.5 keep-alives (45 s);
#            the readings go on meanwhile.
#
# Usage: mqtt_test.sh <quarno> <quarno-sim> publish|outage|tls|takeover|stall
# Needs root (a private network), mosquitto, mosquitto_sub, mosquitto_pub, mosquitto_passwd,
# openssl, curl and socat; exits 77 (skipped) otherwise.
set -euo pipefail

quarno=$(realpath "$1") simulator=$(realpath "$2") case=$3

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a private network"
for tool in mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd; do
  need_tool "$tool" "Debian's mosquitto and mosquitto-clients packages"
done
need_tool openssl
need_tool curl
need_tool socat
private_namespaces --net -- "$@"
scratch
on_failure() {
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- ${log##*/}:"; tail -n 40 "$log"; }; done
}

# --- The broker: a password file, a plain listener and a TLS one ---------------------------
cd "$work"
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=quarno test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>openssl.log
openssl req -new "${key[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>>openssl.log
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
  -out server.pem 2>>openssl.log
: >passwords
mosquitto_passwd -b passwords sensor 'pass word!' 2>>broker.log
mosquitto_passwd -b passwords watcher watch 2>>broker.log
chmod 600 passwords
cat >broker.conf <<CONF
user root
per_listener_settings false
allow_anonymous false
password_file $work/passwords
persistence false
log_dest stderr
listener 1883 127.0.0.1
listener 8883 127.0.0.1
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
CONF
broker=""
# start_broker [<config>]: mosquitto with the config (broker.conf), in `broker`, once it takes
# connections.
start_broker() {
  mosquitto -c "$work/${1:-broker.conf}" >>"$work/broker.log" 2>&1 &
  broker=$!
  local status
  for _ in $(seq 100); do
    # 27: the wait ran out, on a connection that the broker took.
    status=0
    mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t probe -W 1 -C 1 >/dev/null 2>&1 || status=$?
    [ "$status" -eq 27 ] && return 0
    sleep 0.1
  done
  fail "the broker never took a connection"
}

# retained <topic>: "<retain flag> <payload>" of the message that the broker keeps for the
# topic, or nothing.
retained() {
  mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "$1" -C 1 -W 1 -F '%r %p' 2>/dev/null || true
}
# under <prefix>: every message the broker keeps under <prefix>/#, as "<topic> <payload>" lines.
under() {
  mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "$1/#" -W 1 -F '%t %p' 2>/dev/null || true
}
is_retained() { [ "$(retained "$1")" = "1 $2" ]; }
has_reading() { [[ "$(retained "$1")" =~ ^1\ -?[0-9]+(\.[0-9]+)?$ ]]; }
count() { grep -c -- "$1" "$2" || true; }

# quarno <name> <working dir> [<options>...]: the program on a simulator of its own, in
# <name>/, its log in <name>.log; its pid in `pid_<name>`, its control file <name>/control.
start_quarno() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  # Its own simulator, its input held open by a sleep (several simulators run at once).
  sleep infinity | "$simulator" --control "$work/$name/control" >"$work/$name.sim" 2>&1 &
  wait_for 10 "the simulator of $name" test -s "$work/$name.sim"
  local device
  device=$(head -n 1 "$work/$name.sim")
  (cd "$work/$name" && exec "$quarno" "$device" -v "$@") >"$work/$name.log" 2>&1 &
  printf -v "pid_$name" %s $!
}

start_broker
id=Q1-004711  # the simulator's serial number
discovery=homeassistant/sensor/quarno_$id/temperature/config
record() {  # the discovery record for the prefix $1 and the display name $2 (JSON-escaped)
  printf '{"name":"Temperature","unique_id":"quarno_%s_temperature","device_class":"temperature",' "$id"
  printf '"state_class":"measurement","unit_of_measurement":"°C","state_topic":"%s/%s/temperature",' "$1" "$id"
  printf '"availability_topic":"%s/%s/availability","payload_available":"online",' "$1" "$id"
  printf '"payload_not_available":"offline","device":{"identifiers":["quarno_%s"],"name":"%s",' "$id" "$2"
  printf '"model":"QUARNO-1","serial_number":"%s","sw_version":"v1.0.3"},"origin":{"name":"quarno"}}' "$id"
}

# stop_broker: the broker of `broker` ended and reaped.
stop_broker() {
  kill -TERM "$broker"
  wait "$broker" || true
}

if [ "$case" = tls ]; then
  # A TLS listener beside it whose certificate comes from an authority that nothing trusts.
  openssl req -x509 "${key[@]}" -keyout other.key -out other.pem -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost" 2>>openssl.log
  tls_conf() {  # tls_conf <certificate> <key>: the second broker's config
    printf 'user root\nallow_anonymous true\npersistence false\nlog_dest stderr\n'
    printf 'listener 8884 127.0.0.1\ncertfile %s\nkeyfile %s\n' "$1" "$2"
  }
  tls_conf "$work/other.pem" "$work/other.key" >fixed.conf
  main_broker=$broker
  start_broker fixed.conf
  fixed_broker=$broker broker=$main_broker
  QUARNO_MQTT_PASSWORD='pass word!' SSL_CERT_FILE="$work/ca.pem" \
    start_quarno tls --mqtt mqtts://sensor@localhost/tls
  SSL_CERT_FILE="$work/ca.pem" start_quarno fixed --mqtt mqtts://localhost:8884/fixed
  wait_for 20 "TLS publishing" has_reading "tls/$id/temperature"

  # The broker restarted five times: each time publishing resumes within 30 s.
  for round in 1 2 3 4 5; do
    stop_broker
    start_broker  # a fresh broker, which keeps nothing from before
    wait_for 30 "publishing over TLS after restart $round" has_reading "tls/$id/temperature"
    is_retained "tls/$id/availability" online || fail "availability after restart $round"
  done
  [ "$(count 'MQTT: connected to mqtts://localhost:8883$' "$work/tls.log")" -eq 6 ] ||
    fail "not six connections: $(grep MQTT "$work/tls.log")"

  # The certificate that failed is replaced by a good one: quarno connects within 30 s.
  grep -q 'MQTT: cannot reach mqtts://localhost:8884: .*certificate verify failed' "$work/fixed.log" ||
    fail "no line for the failing certificate: $(grep MQTT "$work/fixed.log")"
  tls_conf "$work/server.pem" "$work/server.key" >fixed.conf
  kill -TERM "$fixed_broker"
  wait "$fixed_broker" || true
  main_broker=$broker
  start_broker fixed.conf
  fixed_broker=$broker broker=$main_broker
  fixed_at=$SECONDS
  wait_for 30 "a connection once the certificate is fixed" grep -q 'MQTT: connected to mqtts://localhost:8884$' "$work/fixed.log"
  echo "tls: five restarts, publishing resumed after each; fixed certificate taken after $((SECONDS - fixed_at)) s"
  exit 0
fi

if [ "$case" = takeover ]; then
  # Two simulators with the same serial number: one sensor id, one client id.
  QUARNO_MQTT_PASSWORD='pass word!' start_quarno first --mqtt mqtt://sensor@127.0.0.1/fight
  QUARNO_MQTT_PASSWORD='pass word!' start_quarno second --mqtt mqtt://sensor@127.0.0.1/fight
  # Every availability message for 60 s (mosquitto_sub ends with 27 when its time is up).
  mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "fight/$id/availability" -W 60 -F '%p' \
    >availability.txt 2>>broker.log || [ $? -eq 27 ] || fail "mosquitto_sub failed"
  changes=$(awk '$0 != last { n++ } { last = $0 } END { print n + 0 }' availability.txt)
  echo "takeover: $changes changes of the availability in 60 s ($(wc -l <availability.txt) messages)"
  [ "$changes" -le 10 ] || fail "$changes changes of the availability: $(tr '\n' ' ' <availability.txt)"
  grep -h 'took the session over' "$work/first.log" "$work/second.log" | head -n 2
  grep -q 'another client with the same client id (quarno[0-9a-f]*) took the session over' \
    "$work/first.log" "$work/second.log" || fail "no line names the take-over"
  has_reading "fight/$id/temperature" || fail "nothing published"
  exit 0
fi

if [ "$case" = stall ]; then
  # A broker whose listen queue is full: the kernel drops every further SYN.
  perl -MIO::Socket::INET -e 'my $listener = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 1886,
    Listen => 1, ReuseAddr => 1) or die "listen: $!"; sleep 600' 2>>socat.log &
  listening() { [ -n "$(ss -Hltn 'sport = :1886')" ]; }
  wait_for 10 "the listener" listening
  # Two connections that it never accepts fill its queue (a backlog of 1 holds two).
  exec 7<>/dev/tcp/127.0.0.1/1886 8<>/dev/tcp/127.0.0.1/1886
  # A resolver that takes every query and never answers.
  socat -u UDP-RECV:53,bind=127.0.0.1 /dev/null 2>>socat.log &
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >resolv.conf
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  # A broker that takes the login and then stops.
  printf 'allow_anonymous true\npersistence false\nlog_dest stderr\nlistener 1887 127.0.0.1\n' >stalled.conf
  main_broker=$broker
  start_broker stalled.conf
  stalled=$broker broker=$main_broker

  started=$SECONDS
  start_quarno dropped --mqtt mqtt://127.0.0.1:1886/dropped
  start_quarno unresolved --mqtt mqtt://broker.invalid/unresolved
  start_quarno stalled --mqtt mqtt://127.0.0.1:1887/stalled
  wait_for 16 "a line for the dropped SYNs" \
    grep -q 'MQTT: cannot reach mqtt://127.0.0.1:1886: no TCP connection within 10 s' "$work/dropped.log"
  wait_for 5 "a line for the name lookup" \
    grep -q 'MQTT: cannot reach mqtt://broker.invalid:1883: no answer from the name lookup of broker.invalid within 10 s' "$work/unresolved.log"
  echo "stall: the dropped SYNs and the name lookup given up within $((SECONDS - started)) s"

  grep -q 'MQTT: connected to mqtt://127.0.0.1:1887$' "$work/stalled.log" || fail "no connection to the broker that stalls"
  kill -STOP "$stalled"
  stopped=$SECONDS
  wait_for 48 "a line for the stalled broker" \
    grep -q 'MQTT: lost mqtt://127.0.0.1:1887: no word from the broker for 45 s' "$work/stalled.log"
  echo "stall: the stalled broker given up after $((SECONDS - stopped)) s"
  kill -CONT "$stalled"
  for name in dropped unresolved stalled; do
    [ "$(count 'Temp: Err' "$work/$name.log")" -eq 0 ] || fail "failed readings beside $name"
    [ "$(count 'Temp: ' "$work/$name.log")" -ge 10 ] || fail "too few readings beside $name"
  done
  exit 0
fi

if [ "$case" = outage ]; then
  QUARNO_MQTT_PASSWORD='pass word!' start_quarno outage --mqtt mqtt://sensor@127.0.0.1/outage
  wait_for 20 "a temperature under outage/" has_reading "outage/$id/temperature"
  grep -q 'MQTT: connected to mqtt://127.0.0.1:1883$' "$work/outage.log" || fail "no line for the connection"

  # The broker goes away for 30 s.
  stop_broker
  before=$(count 'Temp: ' "$work/outage.log")
  sleep 30
  during=$(($(count 'Temp: ' "$work/outage.log") - before))
  errors=$(count 'Temp: Err' "$work/outage.log")
  # A reading every 2 s: 15 in 30 s, give or take the edges.
  [ "$during" -ge 14 ] || fail "only $during readings while the broker was away"
  [ "$errors" -eq 0 ] || fail "$errors failed readings while the broker was away"
  [ "$(count 'MQTT: lost mqtt://127.0.0.1:1883: ' "$work/outage.log")" -eq 1 ] ||
    fail "not one line for the lost connection"

  start_broker  # a fresh broker, which keeps nothing from before
  wait_for 30 "publishing after the broker came back" has_reading "outage/$id/temperature"
  is_retained "outage/$id/availability" online || fail "availability after the broker came back: $(retained "outage/$id/availability")"
  is_retained "$discovery" "$(record outage QUARNO-1)" || fail "discovery after the broker came back: $(retained "$discovery")"
  # One line each way, none per attempt.
  [ "$(count 'MQTT: lost' "$work/outage.log")" -eq 1 ] || fail "lost lines: $(grep 'MQTT: lost' "$work/outage.log")"
  [ "$(count 'MQTT: connected' "$work/outage.log")" -eq 2 ] || fail "connected lines: $(grep 'MQTT: connected' "$work/outage.log")"
  # At most one more: where the reason changed, from the lost connection to the refused attempts.
  [ "$(count 'MQTT: cannot reach' "$work/outage.log")" -le 1 ] || fail "a line per attempt: $(grep 'MQTT: cannot' "$work/outage.log")"
  # SIGTERM: "offline" and a clean end of the session, and status 0, within 2 s.
  started=$(date +%s%N)
  kill -TERM "$pid_outage"
  ended=0
  for _ in $(seq 40); do
    kill -0 "$pid_outage" 2>/dev/null || { ended=1; break; }
    sleep 0.05
  done
  [ "$ended" -eq 1 ] || fail "quarno still runs 2 s after SIGTERM"
  took=$((($(date +%s%N) - started) / 1000000))
  status=0
  wait "$pid_outage" || status=$?
  [ "$status" -eq 0 ] || fail "SIGTERM: status $status"
  is_retained "outage/$id/availability" offline || fail "availability after SIGTERM: $(retained "outage/$id/availability")"
  grep -q 'Client quarno[0-9a-f]* disconnected\.$' "$work/broker.log" || fail "no clean end of the session in the broker's log"
  echo "outage: $during readings in 30 s without the broker; publishing resumed; SIGTERM: offline, status 0 after $took ms"
  exit 0
fi

[ "$case" = publish ] || fail "no case $case"

# The sensor in web mode with the right password.
QUARNO_MQTT_PASSWORD='pass word!' start_quarno web -w --mqtt mqtt://sensor@127.0.0.1/home/lab
wait_for_port8000 "$pid_web" quarno

# The three topics and their payloads, all retained.
prefix=home/lab/$id
wait_for 20 "a temperature on $prefix/temperature" has_reading "$prefix/temperature"
temperature=$(retained "$prefix/temperature")
is_retained "$prefix/availability" online || fail "availability: $(retained "$prefix/availability")"
is_retained "$discovery" "$(record home/lab QUARNO-1)" || fail "discovery: $(retained "$discovery")"
# A reading after every beat: two fresh ones within 6 s.
fresh=$(mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "$prefix/temperature" -R -C 2 -W 6 -F '%p' 2>&1) ||
  fail "no fresh readings: $fresh"
echo "published: $temperature; fresh: $(tr '\n' ' ' <<<"$fresh")"

# A new display name through POST /settings publishes the discovery record again.
settings=$(answer_body "$(request GET /settings)")
old_alias='"ConAlias":"QUARNO-1"' new_alias='"ConAlias":"Küche & Lab"'
renamed=${settings/"$old_alias"/"$new_alias"}
answer=$(request POST /settings -H 'Content-Type: application/json' --data-binary "$renamed")
[ "$(answer_status "$answer")" = 200 ] || fail "POST /settings: $answer"
wait_for 10 "the discovery record with the new name" \
  is_retained "$discovery" "$(record home/lab 'Küche \u0026 Lab')"
# An empty display name (what a POST that leaves it out stores) names the device by its model.
empty_alias='"ConAlias":""'
answer=$(request POST /settings -H 'Content-Type: application/json' --data-binary "${settings/"$old_alias"/"$empty_alias"}")
[ "$(answer_status "$answer")" = 200 ] || fail "POST /settings: $answer"
wait_for 10 "the discovery record named by the model" is_retained "$discovery" "$(record home/lab QUARNO-1)"

# Home Assistant announces itself: the discovery record goes out again.
mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "$discovery" -R -C 1 -W 5 -F '%p' >again.txt 2>&1 &
listener=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -u watcher -P watch -t homeassistant/status -m online
wait "$listener" || fail "no discovery record after homeassistant/status online: $(cat again.txt)"

# The device stops answering: offline; it answers again: online.
echo silent >"$work/web/control"
wait_for 10 "offline while the device doesn't answer" is_retained "$prefix/availability" offline
rm "$work/web/control"
wait_for 10 "online once the device answers" is_retained "$prefix/availability" online

# Beside it, on simulators with the same serial number (and so the same discovery topic):
# a wrong password, TLS against the test authority and TLS against a certificate that nothing
# trusts.
QUARNO_MQTT_PASSWORD=wrong start_quarno wrong --mqtt mqtt://sensor@127.0.0.1/wrong
QUARNO_MQTT_PASSWORD='pass word!' SSL_CERT_FILE="$work/ca.pem" \
  start_quarno trusted --mqtt mqtts://sensor@localhost/trusted
QUARNO_MQTT_PASSWORD='pass word!' start_quarno untrusted --mqtt mqtts://sensor@localhost/untrusted
# A "broker" that takes every connection and never says a word.
socat TCP-LISTEN:1884,bind=127.0.0.1,reuseaddr,fork EXEC:"sleep 600" 2>>socat.log &
wait_for 10 "the silent broker" bash -c 'exec 3<>/dev/tcp/127.0.0.1/1884' 2>/dev/null
start_quarno silent --mqtt mqtt://127.0.0.1:1884/silent

# A wrong password: one clear line however often it is tried, nothing published, and the
# readings go on.
wait_for 10 "a line for the refused login" grep -q 'MQTT: refused by mqtt://127.0.0.1:1883: ' "$work/wrong.log"
readings() { [ "$(count 'Temp: [0-9]' "$work/$1.log")" -ge "$2" ]; }
refusals() { [ "$(count 'disconnected, not authorised' "$work/broker.log")" -ge "$1" ]; }
wait_for 20 "readings with a refused login" readings wrong 5
wait_for 20 "three attempts with the wrong password" refusals 3
refused=$(grep 'MQTT: refused' "$work/wrong.log")
[ "$(wc -l <<<"$refused")" -eq 1 ] || fail "refused lines: $refused"
grep -qiE 'not authori[sz]ed' <<<"$refused" || fail "no reason on the refused line: $refused"
attempts=$(count 'disconnected, not authorised' "$work/broker.log")
[ -z "$(under wrong)" ] || fail "published with a wrong password: $(under wrong)"

# TLS: against the test authority it publishes; against a certificate that nothing trusts it
# refuses to talk, says why, and publishes nothing.
wait_for 10 "TLS with the test authority" is_retained "trusted/$id/availability" online
grep -q 'MQTT: connected to mqtts://localhost:8883$' "$work/trusted.log" || fail "no TLS connection line"
wait_for 10 "a line for the untrusted certificate" grep -q 'MQTT: cannot reach mqtts://localhost:8883: .*certificate verify failed' "$work/untrusted.log"
[ -z "$(under untrusted)" ] || fail "published over TLS to an untrusted broker: $(under untrusted)"
[ "$(count 'MQTT: cannot reach' "$work/untrusted.log")" -eq 1 ] || fail "a line per attempt: $(grep MQTT "$work/untrusted.log")"

# The silent broker: given up after 10 s with one line; the readings went on meanwhile.
wait_for 20 "a line for the silent broker" \
  grep -q 'MQTT: cannot reach mqtt://127.0.0.1:1884: no answer to the login within 10 s' "$work/silent.log"
[ "$(count 'MQTT: cannot reach' "$work/silent.log")" -eq 1 ] || fail "silent broker: $(grep MQTT "$work/silent.log")"
wait_for 10 "readings beside the silent broker" readings silent 5

# kill -9: the broker publishes the last will.
is_retained "$prefix/availability" online || fail "not online before the kill"
kill -KILL "$pid_web"
wait_for 10 "the last will after kill -9" is_retained "$prefix/availability" offline
echo "publish: discovery, state, availability, rename, announcement, device failure, wrong password ($attempts attempts), TLS, silent broker, last will"
