#!/usr/bin/env bash
# The container image (scripts/image) made from this build's package and run by podman as its
# users run it, in the test's own network: the device simulator's pseudo-terminal bound in as
# /dev/ttyUSB0, port 8000, a volume for /data, the MQTT password from an env file, a broker
# beside it.
#
#   the archive loads both as an OCI archive and through its Docker manifest, to one image;
#   GET /cmd/~G answers a reading; settings stored by POST /settings are in the volume, 0600,
#   and survive `podman restart` and a new container on the same volume; `podman stop` ends
#   quarno within 2 s with status 0 and "offline" on the broker; a /data that the user quarno
#   may not write ends the start with the file's full path and the reason.
#
# Usage: container_test.sh <build dir> <quarno-sim> [<image archive>]
# Without an archive it packs the build (cpack) and makes the image (scripts/image) first,
# then runs the checks with it. Needs root,
# podman with runc, mmdebstrap (or the archive), mosquitto and curl; exits 77 (skipped)
# otherwise, or where podman can't run a container here.
set -euo pipefail

build=$(realpath "$1") simulator=$(realpath "$2") archive=${3:+$(realpath "$3")}
source_dir=$(realpath "$(dirname "$0")/..")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for podman and a private network"
need_tool podman "Debian's podman package"
need_tool runc "Debian's runc package"
need_tool mosquitto "Debian's mosquitto package"
need_tool mosquitto_sub "Debian's mosquitto-clients package"
need_tool curl

# Without an archive: the image made here, where Debian's mirror answers, then the test again
# with it.
if [ -z "$archive" ]; then
  need_tool mmdebstrap "Debian's mmdebstrap package"
  made=$(mktemp -d)
  trap 'rm -rf "$made"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$made/deb" >"$made/cpack.log" 2>&1 ||
    { cat "$made/cpack.log"; fail "cpack failed"; }
  started=$SECONDS
  "$source_dir/scripts/image" --deb "$(echo "$made"/deb/quarno_*.deb)" --out "$made" >"$made/image.log" 2>&1 ||
    { cat "$made/image.log"; fail "scripts/image failed"; }
  archive=$(sed -n 's/^image: \(.*\.oci\.tar\)$/\1/p' "$made/image.log")
  echo "image: $(du -m "$archive" | cut -f1) MB, made in $((SECONDS - started)) s"
  result=0
  "$0" "$build" "$simulator" "$archive" || result=$?
  exit "$result"
fi
private_namespaces --net -- "$@"
scratch
cd "$work"

# podman with a configuration and a storage of the test's own, never the machine's: runc and
# cgroupfs (crun refuses a machine whose cgroups are mixed), no limits above the test's own
# (podman's defaults may be more than root may raise them to here), vfs storage.
cat >containers.conf <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Sn):$(ulimit -Hn)", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
cat >storage.conf <<EOF
[storage]
driver = "vfs"
runroot = "$work/podman/run"
graphroot = "$work/podman/graph"
EOF
export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf
# Containers outlive the test's process tree (conmon leaves it): each is removed at the end.
cleanup() {
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
  podman volume prune --force >/dev/null 2>&1 || true
  finish_test
}
trap cleanup EXIT
on_failure() {
  echo "--- GET /cmd/~G now:"
  request GET /cmd/~G 2>&1 | head -n 12
  for name in $(podman ps --all --format '{{.Names}}' 2>/dev/null); do
    echo "--- podman logs $name:"
    podman logs "$name" 2>&1 | tail -n 30
  done
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- ${log##*/}:"; tail -n 30 "$log"; }; done
}

# --- The image --------------------------------------------------------------------------------
[ -f "$archive" ] || fail "no image archive"
oci_id=$(podman load --quiet -i "$archive" 2>load.log | sed -n 's/^Loaded image: //p')
[ -n "$oci_id" ] || fail "podman load took no image from $archive"
image=$(podman image inspect --format '{{.Id}}' "$oci_id")
docker_id=$(podman pull --quiet "docker-archive:$archive" 2>>load.log) || fail "the Docker manifest of the archive doesn't load"
[ "$(podman image inspect --format '{{.Id}}' "$docker_id")" = "$image" ] ||
  fail "the archive's Docker manifest names another image than its OCI index"
[ "$(podman image inspect --format '{{.Config.User}} {{.Config.WorkingDir}} {{index .Config.Labels "org.opencontainers.image.version"}}' "$image")" = \
  "quarno /data $(basename "$archive" | sed -E 's/^quarno_([^_]+)_.*/\1/')" ] ||
  fail "the image's user, directory or version label: $(podman image inspect --format '{{json .Config}}' "$image")"

# Can podman run a container here at all?
if ! podman run --rm --network host --entrypoint /bin/true "$image" >probe.log 2>&1; then
  skip "podman can't run a container here: $(tail -n 1 probe.log)"
fi

# --- The broker, the device, the password ---------------------------------------------------------
: >passwords
mosquitto_passwd -b passwords sensor 'pass word!' 2>>broker.log
mosquitto_passwd -b passwords watcher watch 2>>broker.log
cat >broker.conf <<CONF
user root
allow_anonymous false
password_file $work/passwords
persistence false
log_dest stderr
listener 1883 127.0.0.1
CONF
mosquitto -c broker.conf >>broker.log 2>&1 &
printf 'QUARNO_MQTT_PASSWORD=pass word!\n' >quarno.env
chmod 600 quarno.env

sleep infinity | "$simulator" --control "$work/control" >sim.out 2>sim.log &
for _ in $(seq 100); do [ -s sim.out ] && break; sleep 0.1; done
device=$(head -n 1 sim.out)
[ -c "$device" ] || fail "the simulator named no terminal"
# As a USB adapter's node: the group dialout may read and write it.
chgrp dialout "$device"
chmod 0660 "$device"

id=Q1-004711  # the simulator's serial number
retained() {
  mosquitto_sub -h 127.0.0.1 -u watcher -P watch -t "$1" -C 1 -W 1 -F '%r %p' 2>/dev/null || true
}
reads_temperature() {
  local answer
  answer=$(request GET /cmd/~G 2>/dev/null) || return 1
  [ "$(answer_status "$answer")" = 200 ] && [[ "$(answer_body "$answer")" =~ ^-?[0-9] ]]
}
alias_is() {
  local answer
  answer=$(request GET /settings 2>/dev/null) || return 1
  [[ "$(answer_body "$answer")" == *"\"ConAlias\":\"$1\""* ]]
}

# run <name> [<podman run options>...] -- [<command>...]: a container of the image, as its users
# start one.
run() {
  local name=$1 options=()
  shift
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  podman run --detach --name "$name" --network host --env-file "$work/quarno.env" \
    --volume "$device:/dev/ttyUSB0" "${options[@]}" "$image" "$@" >/dev/null
}
mqtt=(/dev/ttyUSB0 -w --mqtt mqtt://sensor@127.0.0.1)

# --- A reading, the settings in the volume ------------------------------------------------------
run first --volume data:/data -- "${mqtt[@]}"
wait_for 30 "a reading over GET /cmd/~G" reads_temperature
answer=$(request POST /settings -H 'Content-Type: application/json' \
  --data '{"ConEn":false,"ConUID":"","ConDev":"3f2a6c1e-8b4d-4e5f-9a7b-1c2d3e4f5a6b","ConAlias":"in a container","ConAlert":true,"ConAlertVal":30,"ConAlertSens":1,"ConAlertTimeout":5}') ||
  fail "POST /settings: no answer"
[ "$(answer_status "$answer")" = 200 ] || fail "POST /settings: $(head -n 1 <<<"$answer")"
volume=$(podman volume inspect --format '{{.Mountpoint}}' data)
[ "$(stat -c %a "$volume/settings.json")" = 600 ] ||
  fail "settings.json in the volume is $(stat -c %a "$volume/settings.json"), not 600"
wait_for 30 "the temperature on the broker" test -n "$(retained "quarno/$id/temperature")"

# --- podman restart, and a new container on the same volume --------------------------------------
started=$SECONDS
podman restart first >/dev/null
echo "podman restart: $((SECONDS - started)) s"
wait_for 30 "an answer after podman restart" reads_temperature
alias_is "in a container" || fail "the settings after podman restart: $(answer_body "$(request GET /settings)")"
podman rm --force --time 0 first >/dev/null
run second --volume data:/data -- "${mqtt[@]}"
wait_for 30 "an answer from a new container on the volume" reads_temperature
alias_is "in a container" || fail "the settings in a new container: $(answer_body "$(request GET /settings)")"
wait_for 30 "availability online" test "$(retained "quarno/$id/availability")" = "1 online"

# --- podman stop ------------------------------------------------------------------------------------
started=$(date +%s%N)
podman stop --time 10 second >/dev/null
stopped_ms=$((($(date +%s%N) - started) / 1000000))
echo "podman stop: $stopped_ms ms"
exit_code=$(podman inspect --format '{{.State.ExitCode}}' second)
[ "$exit_code" = 0 ] || fail "podman stop: status $exit_code"
[ "$stopped_ms" -le 2000 ] || fail "podman stop took $stopped_ms ms"
[ "$(retained "quarno/$id/availability")" = "1 offline" ] ||
  fail "availability after podman stop: $(retained "quarno/$id/availability")"

# --- A data directory that the user quarno may not write -----------------------------------------
mkdir -m 0755 rootdata
run third --volume "$work/rootdata:/data" -- /dev/ttyUSB0 -w
code=$(timeout 30 podman wait third) || fail "a start in an unwritable /data didn't end within 30 s"
[ "$code" = 1 ] || fail "an unwritable /data: status $code, not 1"
podman logs third >third.log 2>&1
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -Eq "^$stamp cannot write /data/settings\.json: Permission denied$" third.log ||
  fail "an unwritable /data: no line naming the file and the reason: $(cat third.log)"
[ "$(tail -n 1 third.log | cut -d' ' -f3-)" = "Setting file creation error. Exit." ] ||
  fail "an unwritable /data: the last line: $(tail -n 1 third.log)"

echo "passed"
