#!/usr/bin/env bash
# Benchmarks of the web server, by hand only (not a test):
#   1. requests/s of quarno against nginx serving the same bytes on this machine, with wrk:
#      "/cmd/~G" (the stored temperature) and "/" (the dashboard's page document);
#   2. resident memory of quarno in web mode, idle, after the load and with many connections;
#   3. 10,000 connections open at once, each answered twice (bench/many_connections.py).
# Usage: bench/web.sh [seconds per wrk run, default 10]
# Uses TCP port 8000 (quarno) and 8081 (nginx) on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

scripts/setup >/dev/null

# wrk, nginx and python3 are needed here only, so they are installed here rather than in setup.
need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  # Debian starts the packaged nginx on port 80; this benchmark runs its own.
  $sudo systemctl stop nginx >/dev/null 2>&1 || $sudo pkill -x -F /run/nginx.pid >/dev/null 2>&1 || true
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# quarno in web mode against the device simulator, so that /cmd/~G has a reading.
coproc SIM { exec build/quarno-sim; }
pids+=("$SIM_PID")
read -r device <&"${SIM[0]}"
mkdir -p "$work/quarno"
(cd "$work/quarno" && exec "$OLDPWD/build/quarno" "$device" -w 2>"$work/quarno.log") &
quarno=$!
pids+=("$quarno")
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:8000/uptime && break
  sleep 0.1
done
sleep 3  # the first reading and the first metrics sample

# Resident memory: the process's own (anonymous) pages and the pages of the program file and
# its shared libraries.
rss() {
  awk '/^VmRSS/ {t = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2} END {print t " (own " a ", files " f ")"}' \
    "/proc/$quarno/status"
}
threads() { awk '/Threads/ {print $2}' "/proc/$quarno/status"; }
echo "quarno idle in web mode: RSS $(rss) kB, $(threads) threads"

# nginx serving the same bytes: web/build for "/" and a fixed temperature for /cmd/~G, with
# the same cross-origin headers.
temperature=$(curl -s http://127.0.0.1:8000/cmd/~G)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  open_file_cache max=100;
  types { text/html html; }
  server {
    listen 127.0.0.1:8081 reuseport;
    root $PWD/web/build;
    index index.html;
    add_header Vary Origin;
    add_header Access-Control-Allow-Origin *;
    location = "/cmd/~G" {
      default_type "text/plain; charset=utf-8";
      return 200 "$temperature";
    }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
sleep 0.5

# requests/s of one wrk run: 2 threads, 64 connections, as a browser-less load on both cores.
rate() {
  wrk -t2 -c64 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

echo
printf '%-10s %14s %14s %8s\n' path quarno nginx ratio
for path in "/cmd/~G" "/"; do
  q1=$(rate "http://127.0.0.1:8000$path"); n1=$(rate "http://127.0.0.1:8081$path")
  q2=$(rate "http://127.0.0.1:8000$path"); n2=$(rate "http://127.0.0.1:8081$path")
  q=$(python3 -c "print(max($q1, $q2))"); n=$(python3 -c "print(max($n1, $n2))")
  printf '%-10s %14.0f %14.0f %8.2f\n' "$path" "$q" "$n" "$(python3 -c "print($q / $n)")"
done
echo "(best of two runs of wrk -t2 -c64 -d${seconds}s each, req/s)"
echo
echo "quarno after the load: RSS $(rss) kB"

echo
python3 bench/many_connections.py 8000 10000 "$quarno"
sleep 1
echo "quarno after the connections closed: RSS $(rss) kB"
