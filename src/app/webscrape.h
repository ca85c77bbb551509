#pragma once
// The scrape page "/metrics": the temperature, the device link, the cloud side, the HTTP
// answers and the process, in the Prometheus text format (version 0.0.4), for monitoring
// systems that collect figures from many machines.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/answercount.h"
#include "base/tally.h"
#include "device/reading.h"
#include "http/webcall.h"

namespace quarno {

inline constexpr std::string_view scrapeContentType = "text/plain; version=0.0.4; charset=utf-8";

// The standard figures of a process, from /proc/self (0 where one can't be read).
struct ProcessFigures {
  double cpuSeconds = 0;  // user and system time
  std::int64_t residentBytes = 0;
  std::int64_t virtualBytes = 0;
  std::int64_t openDescriptors = 0;
  std::int64_t maxDescriptors = 0;  // the soft limit
  double startTime = 0;             // seconds since the Unix epoch
};
ProcessFigures processFigures();

// Everything one scrape shows.
struct ScrapeFigures {
  Reading reading;
  bool cloudActive = false;
  double uptimeSeconds = 0;
  Tallies tallies;
  std::vector<StatusCount> answers;
  ProcessFigures process;
};

// The page's text. quarno_temperature_celsius is left out while the reading isn't valid;
// every counter of the device link and the reports is written, 0 included; an HTTP status
// only once it was answered.
//   valid 23.5 => "quarno_temperature_celsius 23.5"   infinite => "+Inf"   not valid => no line
//   answers {200: 3} => "quarno_http_requests_total{code=\"200\"} 3"
std::string scrapeText(const ScrapeFigures& figures);

// The route handler: the figures as they are now, for GET and HEAD.
WebHandler scrapeHandler(const SharedReading& reading, const std::atomic<bool>& active);

}  // namespace quarno
