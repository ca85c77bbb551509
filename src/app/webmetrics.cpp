/*
 * Gathers CPU, memory, load and socket figures and answers them over HTTP. The constructor of the
 * sampler takes one sample, then its thread repeats the work and swaps the result in under a
 * mutex, so a request only copies the latest figures and never reads /proc itself. The CPU
 * counters pass from each sample to the next, which makes the machine's CPU figure a difference
 * between two samples, while the process's figure is an average over its whole life.
 */
#include "app/webmetrics.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/embedded.h"
#include "base/proctext.h"
#include "base/tcpsockets.h"
#include "text/json.h"
#include "text/numfmt.h"

namespace quarno {
namespace {

// Start time and /proc/uptime both count from boot, so their difference is the process's age. With
// 100 ticks per second, 500 ticks used and an age of 50 s, the figure is 5 / 50 * 100 / 10 = 1. An
// unreadable uptime parses as 0 and leaves the figure at 0.
void sampleProcessCpu(MetricsFigures& figures) {
  std::optional<ProcessStat> stat = readProcessStat();
  if (!stat) return;
  double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpuSeconds = static_cast<double>(stat->userTicks + stat->systemTicks) / ticksPerSecond;
  double startedAt = static_cast<double>(stat->startTicks) / ticksPerSecond;
  std::string uptime = readProcFile("/proc/uptime");
  double now = std::strtod(uptime.c_str(), nullptr);
  if (now > startedAt) figures.pidCpu = cpuSeconds / (now - startedAt) * 100 / 10;
}

// Busy going from 300 to 400 while total goes from 1000 to 1400 gives 25. With zeroed counters, as
// on the first call, the result is the average since boot.
void sampleMachineCpu(MetricsFigures& figures, CpuCounters& previous) {
  std::string stat = readProcFile("/proc/stat");
  std::vector<std::string_view> cpu = fields(std::string_view(stat).substr(0, stat.find('\n')));
  if (cpu.size() < 9 || cpu[0] != "cpu") return;
  // user nice system idle iowait irq softirq steal
  std::uint64_t values[8];
  // The guest columns that may follow are left out because the kernel already counts them in user
  // and nice.
  for (int i = 0; i < 8; ++i) values[i] = numberOr0<std::uint64_t>(cpu[static_cast<std::size_t>(i) + 1]);
  CpuCounters now;
  for (std::uint64_t v : values) now.total += v;
  now.busy = now.total - values[3] - values[4];
  // The counters are unsigned, so a step backwards would wrap to a huge difference; such a sample
  // keeps the figure at 0.
  if (now.total > previous.total && now.busy >= previous.busy) {
    figures.osCpu =
        static_cast<double>(now.busy - previous.busy) / static_cast<double>(now.total - previous.total) * 100;
  }
  // Stored even when no figure came out, so that the next sample measures from here.
  previous = now;
}

void sampleMemory(MetricsFigures& figures) {
  long pageSize = ::sysconf(_SC_PAGESIZE);
  std::vector<std::string_view> statm;
  std::string statmText = readProcFile("/proc/self/statm");
  statm = fields(statmText);
  // The second column of statm is the resident size in pages.
  if (statm.size() >= 2) figures.pidRam = numberOr0<std::int64_t>(statm[1]) * pageSize;

  std::int64_t total = 0;
  std::int64_t available = 0;
  // The kernel gives these values in units of 1024 bytes.
  forEachLine("/proc/meminfo", [&](std::string_view line) {
    std::vector<std::string_view> columns = fields(line);
    if (columns.size() < 2) return;
    if (columns[0] == "MemTotal:") total = numberOr0<std::int64_t>(columns[1]) * 1024;
    if (columns[0] == "MemAvailable:") available = numberOr0<std::int64_t>(columns[1]) * 1024;
  });
  figures.osTotalRam = total;
  figures.osRam = total >= available ? total - available : 0;
}

// A figure that can't be written (not finite) reads as 0.
std::string number(double value) { return jsonNumber(value).value_or("0"); }

}  // namespace

MetricsFigures sampleMetrics(CpuCounters& previous, const SocketCount& ownSockets) {
  MetricsFigures figures;
  sampleProcessCpu(figures);
  sampleMachineCpu(figures, previous);
  sampleMemory(figures);
  std::string loadavg = readProcFile("/proc/loadavg");
  // strtod stops at the first space, which leaves the first of the averages; empty text gives 0.
  figures.osLoadAvg = std::strtod(loadavg.c_str(), nullptr);
  if (ownSockets) {
    // The server tells its own sockets; the machine's come from the kernel's summaries, or
    // from the tables where those can't be read.
    figures.pidConns = ownSockets();
    std::optional<std::int64_t> machine = machineTcpSockets();
    if (!machine) machine = tableTcpSockets(false).value_or(TcpSocketCounts{}).machine;
    figures.osConns = *machine;
  } else {
    TcpSocketCounts sockets = tableTcpSockets().value_or(TcpSocketCounts{});
    figures.osConns = sockets.machine;
    figures.pidConns = sockets.process;
  }
  return figures;
}

std::string metricsJson(const MetricsFigures& f) {
  std::string process = JsonObjectWriter()
                            .raw("cpu", number(f.pidCpu))
                            .integer("ram", f.pidRam)
                            .integer("conns", f.pidConns)
                            .finish();
  std::string machine = JsonObjectWriter()
                            .raw("cpu", number(f.osCpu))
                            .integer("ram", f.osRam)
                            .integer("total_ram", f.osTotalRam)
                            .raw("load_avg", number(f.osLoadAvg))
                            .integer("conns", f.osConns)
                            .finish();
  return JsonObjectWriter().raw("pid", process).raw("os", machine).finish();
}

MetricsSampler::MetricsSampler(std::chrono::milliseconds period, SocketCount ownSockets)
    : period_(period), ownSockets_(std::move(ownSockets)) {
  // Runs before the thread exists, so it needs no lock, and latest() has real figures from the
  // start. ownSockets_ is called here already and must be usable by then. Afterwards only the
  // thread touches counters_.
  figures_ = sampleMetrics(counters_, ownSockets_);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// thread_ is the last member and so the first destroyed: the task has ended before the mutex and
// figures it uses go away.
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
      // The predicate is always false, so the wait ends only when the period runs out or a stop is
      // requested, which cuts the sleep short.
      if (sleeper.wait_for(lock, stop, period_, [] { return false; }) || stop.stop_requested()) return;
    }
    // Sampled before the lock is taken, so readers wait only for the copy, not for /proc.
    MetricsFigures next = sampleMetrics(counters_, ownSockets_);
    std::lock_guard lock(mutex_);
    figures_ = next;
  }
}

WebHandler monitorHandler(const MetricsSampler& sampler) {
  return answerNow([&sampler](const WebRequest& request, WebResponse& response) -> WebResult {
    if (request.method != "GET") return failStatus(405);
    // An exact match: "application/json, text/plain" gets the page.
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
  // web/monitor/monitor.html, self-contained: the charts are drawn by the page's own script, so
  // that the page works on a network without access to the internet.
  static const std::string_view page = [] {
    // The search runs once, on the first call; without a match the page stays an empty view.
    for (const EmbeddedFile& file : embeddedMonitorFiles()) {
      if (file.path == "web/monitor/monitor.html") return file.data;
    }
    return std::string_view();
  }();
  return page;
}

}  // namespace quarno
