#!/usr/bin/env bash
# The scrape page /metrics of the real program against the device simulator: promtool accepts
# its text, and a real Prometheus server that scrapes it every second answers a query for
# quarno_temperature_celsius with the simulator's temperature.
#
# Usage: prometheus_test.sh <quarno> <quarno-sim>
# Needs root (a private network for port 8000), promtool and prometheus; exits 77 (skipped)
# otherwise.
set -euo pipefail

quarno=$(realpath "$1") simulator=$(realpath "$2")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_root "for a private network with port 8000"
for tool in promtool prometheus curl; do
  need_tool "$tool" "Debian's prometheus package"
done
private_namespaces --net -- "$@"
scratch
on_failure() {
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- ${log##*/}:"; tail -n 30 "$log"; }; done
}

# A device that always reads 23.5 degrees.
start_simulator "$simulator" --answer "~G23.5"
mkdir "$work/run"
(cd "$work/run" && exec "$quarno" "$device" -w) >"$work/quarno.log" 2>&1 &

# The page once the first reading is in.
page=""
for _ in $(seq 100); do
  answer=$(request GET /metrics 2>/dev/null) || true
  page=$(answer_body "$answer")
  grep -q '^quarno_temperature_celsius ' <<<"$page" && break
  sleep 0.1
done
grep -q '^quarno_temperature_celsius 23.5$' <<<"$page" || fail "no temperature on /metrics: $page"
headers=$(sed '/^\r$/q' <<<"$answer")
grep -qi '^content-type: text/plain; version=0.0.4; charset=utf-8' <<<"$headers" ||
  fail "content type: $(grep -i '^content-type' <<<"$headers")"
grep -qi '^access-control-allow-origin: \*' <<<"$headers" || fail "no cross-origin header"
for metric in quarno_reading_valid 'quarno_device_exchanges_total{result="ok"}' \
  'quarno_cloud_reports_total{result="failed"}' quarno_cloud_active quarno_uptime_seconds \
  'quarno_http_requests_total{code="200"}' process_cpu_seconds_total process_resident_memory_bytes \
  process_open_fds process_start_time_seconds; do
  grep -qF "$metric " <<<"$page" || fail "no $metric on /metrics"
done
if ! promtool check metrics <<<"$page" >"$work/promtool.log" 2>&1; then
  fail "promtool check metrics: $(cat "$work/promtool.log")"
fi
echo "promtool check metrics: clean"

# Prometheus scrapes quarno every second.
cat >"$work/prometheus.yml" <<'YAML'
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quarno
    static_configs:
      - targets: ["127.0.0.1:8000"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:9090 >"$work/prometheus.log" 2>&1 &

answer=""
for _ in $(seq 120); do
  answer=$(request GET 'http://127.0.0.1:9090/api/v1/query?query=quarno_temperature_celsius' 2>/dev/null) || true
  answer=$(answer_body "$answer")
  grep -q '"value":\[[0-9.]*,"23.5"\]' <<<"$answer" && break
  sleep 0.5
done
grep -q '"value":\[[0-9.]*,"23.5"\]' <<<"$answer" ||
  fail "Prometheus never returned the temperature 23.5 within 60 s: $answer"
echo "Prometheus: $answer"
