#pragma once
// When the process started: the origin of GET /uptime and of the scrape page's uptime.

#include <chrono>

namespace quarno {

// When the process started, taken while the program's globals are initialised, on a clock
// that changes of the system's date and time don't move.
extern const std::chrono::steady_clock::time_point startTime;

}  // namespace quarno
