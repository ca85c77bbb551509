/*
 * Sets the uptime origin; globals of other source files may be initialised before it.
 */
#include "base/uptime.h"

namespace quarno {

const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

}  // namespace quarno
