#pragma once
// The metrics page "/monitor": figures of the process and the machine, sampled from /proc
// every 3 seconds, as JSON or as a self-contained HTML page with four line charts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/webcall.h"

namespace quarno {

struct MetricsFigures {
  double pidCpu = 0;          // a tenth of the process's CPU percent since it started
  std::int64_t pidRam = 0;    // resident bytes
  std::int64_t pidConns = 0;  // TCP sockets the process holds
  double osCpu = 0;           // machine CPU percent since the previous sample
  std::int64_t osRam = 0;     // used bytes (total less available)
  std::int64_t osTotalRam = 0;
  double osLoadAvg = 0;      // one-minute load average
  std::int64_t osConns = 0;  // TCP sockets on the machine (IPv4 and IPv6)
};

// The machine's CPU counters, carried from one sample to the next.
struct CpuCounters {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The number of TCP sockets that the process holds, told by the part of the program that holds
// them (the web server: its listening socket and its connections).
using SocketCount = std::function<std::int64_t()>;

// Reads the figures from /proc. A figure that can't be read is 0. With `ownSockets` the
// process's figure is what it tells and the machine's comes from the kernel's summaries, at a
// cost that hardly grows with the sockets; without it both come from a walk of every TCP socket
// and every descriptor of the process.
MetricsFigures sampleMetrics(CpuCounters& previous, const SocketCount& ownSockets = nullptr);

// {"pid":{"cpu":..,"ram":..,"conns":..},"os":{"cpu":..,"ram":..,"total_ram":..,"load_avg":..,"conns":..}}
std::string metricsJson(const MetricsFigures& figures);

// The page, titled "Monitor" (web/monitor/monitor.html, compiled in); it polls its own address
// for the JSON figures.
std::string_view monitorPage();

// The sampling task: the first sample at once, then one every `period` in a thread of its own
// for the rest of the run. Readers always get one whole sample.
class MetricsSampler {
 public:
  explicit MetricsSampler(std::chrono::milliseconds period = std::chrono::milliseconds(3000),
                          SocketCount ownSockets = nullptr);
  ~MetricsSampler();
  MetricsSampler(const MetricsSampler&) = delete;
  MetricsSampler& operator=(const MetricsSampler&) = delete;

  MetricsFigures latest() const;

 private:
  void run(std::stop_token stop);

  std::chrono::milliseconds period_;
  SocketCount ownSockets_;
  CpuCounters counters_;
  mutable std::mutex mutex_;  // guards figures_ only, for the copy in and out
  MetricsFigures figures_;
  std::jthread thread_;
};

// The route handler: GET answers the JSON figures when "Accept" is exactly application/json,
// else the page; HEAD is refused with 405.
WebHandler monitorHandler(const MetricsSampler& sampler);

}  // namespace quarno
