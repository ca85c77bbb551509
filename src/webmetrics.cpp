#include "webmetrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json.h"
#include "numfmt.h"

namespace quarno {
namespace {

// Calls `line` for every line of a file, reading it in pieces so that a large file (the
// socket tables of a busy machine) never sits in memory whole. False when it can't be read.
template <typename Line>
bool forEachLine(const char* path, Line line) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char piece[16384];
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(piece, static_cast<std::size_t>(n));
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
      if (carry.empty()) {
        line(rest.substr(0, end));
      } else {
        carry.append(rest.substr(0, end));
        line(std::string_view(carry));
        carry.clear();
      }
      rest.remove_prefix(end + 1);
    }
    carry.append(rest);
  }
  ::close(fd);
  if (!carry.empty()) line(std::string_view(carry));
  return true;
}

std::string readSmallFile(const char* path) {
  std::string text;
  forEachLine(path, [&](std::string_view line) { text.append(line).push_back('\n'); });
  return text;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename Number>
Number numberOr0(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} ? value : Number{};
}

// The inodes of the sockets among the process's descriptors, sorted.
std::vector<std::uint64_t> ownSocketInodes() {
  std::vector<std::uint64_t> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  int dirFd = ::dirfd(dir);
  char target[64];
  while (dirent* entry = ::readdir(dir)) {
    ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    inodes.push_back(numberOr0<std::uint64_t>(link.substr(8, link.size() - 9)));
  }
  ::closedir(dir);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

// Counts the TCP sockets of the machine and those among `own`.
void countTcpSockets(const std::vector<std::uint64_t>& own, std::int64_t& machine, std::int64_t& process) {
  machine = 0;
  process = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    bool header = true;
    forEachLine(table, [&](std::string_view line) {
      if (header) {
        header = false;
        return;
      }
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::vector<std::string_view> columns = fields(line);
      if (columns.size() < 10) return;
      ++machine;
      std::uint64_t inode = numberOr0<std::uint64_t>(columns[9]);
      if (inode != 0 && std::binary_search(own.begin(), own.end(), inode)) ++process;
    });
  }
}

void sampleProcessCpu(MetricsFigures& figures) {
  std::string stat = readSmallFile("/proc/self/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  // Fields from the third on: state ppid ... utime(14) stime(15) ... starttime(22).
  std::vector<std::string_view> rest = fields(std::string_view(stat).substr(close + 1));
  if (rest.size() < 20) return;
  double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpuSeconds = static_cast<double>(numberOr0<std::uint64_t>(rest[11]) + numberOr0<std::uint64_t>(rest[12])) /
                      ticksPerSecond;
  double startedAt = static_cast<double>(numberOr0<std::uint64_t>(rest[19])) / ticksPerSecond;
  std::string uptime = readSmallFile("/proc/uptime");
  double now = std::strtod(uptime.c_str(), nullptr);
  if (now > startedAt) figures.PidCpu = cpuSeconds / (now - startedAt) * 100 / 10;
}

void sampleMachineCpu(MetricsFigures& figures, CpuCounters& previous) {
  std::string stat = readSmallFile("/proc/stat");
  std::vector<std::string_view> cpu = fields(std::string_view(stat).substr(0, stat.find('\n')));
  if (cpu.size() < 9 || cpu[0] != "cpu") return;
  // user nice system idle iowait irq softirq steal
  std::uint64_t values[8];
  for (int i = 0; i < 8; ++i) values[i] = numberOr0<std::uint64_t>(cpu[static_cast<std::size_t>(i) + 1]);
  CpuCounters now;
  for (std::uint64_t v : values) now.total += v;
  now.busy = now.total - values[3] - values[4];
  if (now.total > previous.total && now.busy >= previous.busy) {
    figures.OsCpu = static_cast<double>(now.busy - previous.busy) / static_cast<double>(now.total - previous.total) * 100;
  }
  previous = now;
}

void sampleMemory(MetricsFigures& figures) {
  long pageSize = ::sysconf(_SC_PAGESIZE);
  std::vector<std::string_view> statm;
  std::string statmText = readSmallFile("/proc/self/statm");
  statm = fields(statmText);
  if (statm.size() >= 2) figures.PidRam = numberOr0<std::int64_t>(statm[1]) * pageSize;

  std::int64_t total = 0;
  std::int64_t available = 0;
  forEachLine("/proc/meminfo", [&](std::string_view line) {
    std::vector<std::string_view> columns = fields(line);
    if (columns.size() < 2) return;
    if (columns[0] == "MemTotal:") total = numberOr0<std::int64_t>(columns[1]) * 1024;
    if (columns[0] == "MemAvailable:") available = numberOr0<std::int64_t>(columns[1]) * 1024;
  });
  figures.OsTotalRam = total;
  figures.OsRam = total >= available ? total - available : 0;
}

// A figure that can't be written (not finite) reads as 0.
std::string number(double value) { return jsonNumber(value).value_or("0"); }

}  // namespace

MetricsFigures sampleMetrics(CpuCounters& previous) {
  MetricsFigures figures;
  sampleProcessCpu(figures);
  sampleMachineCpu(figures, previous);
  sampleMemory(figures);
  std::string loadavg = readSmallFile("/proc/loadavg");
  figures.OsLoadAvg = std::strtod(loadavg.c_str(), nullptr);
  countTcpSockets(ownSocketInodes(), figures.OsConns, figures.PidConns);
  return figures;
}

std::string metricsJson(const MetricsFigures& f) {
  std::string process = JsonObjectWriter()
                            .raw("cpu", number(f.PidCpu))
                            .integer("ram", f.PidRam)
                            .integer("conns", f.PidConns)
                            .finish();
  std::string machine = JsonObjectWriter()
                            .raw("cpu", number(f.OsCpu))
                            .integer("ram", f.OsRam)
                            .integer("total_ram", f.OsTotalRam)
                            .raw("load_avg", number(f.OsLoadAvg))
                            .integer("conns", f.OsConns)
                            .finish();
  return JsonObjectWriter().raw("pid", process).raw("os", machine).finish();
}

MetricsSampler::MetricsSampler(std::chrono::milliseconds period) : period_(period) {
  figures_ = sampleMetrics(counters_);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

MetricsSampler::~MetricsSampler() = default;  // the jthread asks the task to stop and joins it

MetricsFigures MetricsSampler::latest() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void MetricsSampler::run(std::stop_token stop) {
  std::mutex sleepMutex;
  std::condition_variable_any sleeper;
  for (;;) {
    {
      std::unique_lock lock(sleepMutex);
      if (sleeper.wait_for(lock, stop, period_, [] { return false; }) || stop.stop_requested()) return;
    }
    MetricsFigures next = sampleMetrics(counters_);
    std::lock_guard lock(mutex_);
    figures_ = next;
  }
}

WebHandler monitorHandler(const MetricsSampler& sampler) {
  return answerNow([&sampler](const WebRequest& request, WebResponse& response) -> WebResult {
    if (request.method != "GET") return failStatus(405);
    if (request.header("Accept") == "application/json") {
      response.json(metricsJson(sampler.latest()));
    } else {
      response.setContentType("text/html; charset=utf-8");
      response.staticBytes(monitorPage());
    }
    return {};
  });
}

std::string_view monitorPage() {
  // Self-contained: the charts are drawn by the page's own script, so that the page works on
  // a network without access to the internet.
  static constexpr std::string_view page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Monitor</title>
<style>
:root{color-scheme:light dark;--bg:#f4f5f7;--panel:#fff;--text:#1c2230;--muted:#687083;--grid:#e4e7ec;--s0:#2f7de1;--s1:#e8893a;--s2:#3aa675}
@media (prefers-color-scheme:dark){:root{--bg:#14171c;--panel:#1e222a;--text:#e5e7eb;--muted:#9aa1ad;--grid:#2e333d}}
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;background:var(--bg);color:var(--text)}
h1{font-size:20px;font-weight:600;margin:20px 24px 4px}
main{display:grid;grid-template-columns:repeat(auto-fit,minmax(340px,1fr));gap:16px;padding:12px 24px 24px}
section{background:var(--panel);border-radius:8px;padding:14px 16px 10px;box-shadow:0 1px 3px rgba(0,0,0,.12)}
h2{font-size:12px;text-transform:uppercase;letter-spacing:.05em;color:var(--muted);margin:0 0 4px;font-weight:600}
.value{font-size:20px;font-weight:600;font-variant-numeric:tabular-nums;min-height:28px}
.legend{font-size:12px;color:var(--muted);min-height:18px}
.legend span{margin-right:14px;white-space:nowrap}
.legend i{display:inline-block;width:12px;height:3px;margin-right:5px;vertical-align:middle;border-radius:2px}
canvas{display:block;width:100%;height:150px;margin-top:6px}
</style>
</head>
<body>
<h1>Monitor</h1>
<main>
<section id="cpu"><h2>CPU</h2><div class="value"></div><div class="legend"></div><canvas></canvas></section>
<section id="ram"><h2>Memory</h2><div class="value"></div><div class="legend"></div><canvas></canvas></section>
<section id="rtime"><h2>Response time</h2><div class="value"></div><div class="legend"></div><canvas></canvas></section>
<section id="conns"><h2>Open connections</h2><div class="value"></div><div class="legend"></div><canvas></canvas></section>
</main>
<script>
"use strict";
const kept = 100, period = 2800;
function bytes(v) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return v.toFixed(i ? 1 : 0) + " " + units[i];
}
const percent = v => v.toFixed(1) + " %";
const whole = v => String(Math.round(v));
const panels = [
  {id: "cpu", names: ["Process", "Machine"], pick: d => [d.pid.cpu, d.os.cpu], text: percent,
   value: d => percent(d.pid.cpu) + " / " + percent(d.os.cpu)},
  {id: "ram", names: ["Process", "Machine used", "Machine total"], pick: d => [d.pid.ram, d.os.ram, d.os.total_ram], text: bytes,
   value: d => bytes(d.pid.ram) + " / " + bytes(d.os.ram) + " of " + bytes(d.os.total_ram)},
  {id: "rtime", names: ["Last poll"], pick: (d, ms) => [ms], text: v => Math.round(v) + " ms",
   value: (d, ms) => Math.round(ms) + " ms"},
  {id: "conns", names: ["Process", "Machine"], pick: d => [d.pid.conns, d.os.conns], text: whole, counts: true,
   value: d => d.pid.conns + " / " + d.os.conns},
];
const css = name => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
for (const p of panels) {
  p.el = document.getElementById(p.id);
  p.canvas = p.el.querySelector("canvas");
  p.series = p.names.map(() => []);
  p.el.querySelector(".legend").innerHTML = p.names
    .map((n, i) => '<span><i style="background:var(--s' + i + ')"></i>' + n + "</span>").join("");
}
function niceMax(v) {
  if (!(v > 0)) return 1;
  const step = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * step >= v) return m * step;
  return 10 * step;
}
// The top of a chart's axis, which has four steps: a round number at or above v, and for
// counts a multiple of four, so that every step is a whole number (10 => 12: 0 3 6 9 12).
function axisTop(v, counts) {
  const max = niceMax(v);
  return counts ? 4 * Math.max(1, Math.ceil(max / 4)) : max;
}
function draw(p) {
  const c = p.canvas, ratio = window.devicePixelRatio || 1;
  const w = c.clientWidth, h = c.clientHeight;
  if (c.width !== Math.round(w * ratio) || c.height !== Math.round(h * ratio)) {
    c.width = Math.round(w * ratio); c.height = Math.round(h * ratio);
  }
  const g = c.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const left = 64, right = 6, top = 6, bottom = 6;
  const max = axisTop(Math.max(0, ...p.series.flat()), p.counts);
  g.font = "11px system-ui, sans-serif";
  g.textAlign = "right"; g.textBaseline = "middle";
  g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = top + (h - top - bottom) * (1 - i / 4);
    g.strokeStyle = css("--grid");
    g.beginPath(); g.moveTo(left, Math.round(y) + 0.5); g.lineTo(w - right, Math.round(y) + 0.5); g.stroke();
    g.fillStyle = css("--muted");
    g.fillText(p.text(max * i / 4), left - 6, y);
  }
  const dx = (w - left - right) / (kept - 1);
  p.series.forEach((s, i) => {
    if (!s.length) return;
    g.strokeStyle = css("--s" + i); g.lineWidth = 2; g.lineJoin = "round";
    g.beginPath();
    s.forEach((v, k) => {
      const x = left + (kept - s.length + k) * dx;
      const y = top + (h - top - bottom) * (1 - v / max);
      k ? g.lineTo(x, y) : g.moveTo(x, y);
    });
    g.stroke();
  });
}
function show(d, ms) {
  for (const p of panels) {
    p.pick(d, ms).forEach((v, i) => {
      p.series[i].push(Number(v) || 0);
      if (p.series[i].length > kept) p.series[i].shift();
    });
    p.el.querySelector(".value").textContent = p.value(d, ms);
    draw(p);
  }
}
async function poll() {
  const started = performance.now();
  try {
    const answer = await fetch(location.href, {headers: {Accept: "application/json"}, cache: "no-store"});
    const figures = await answer.json();
    show(figures, performance.now() - started);
  } catch (failure) {
    console.error(failure);
  }
  setTimeout(poll, period);
}
window.addEventListener("resize", () => panels.forEach(draw));
poll();
</script>
</body>
</html>
)html";
  return page;
}

}  // namespace quarno
