#pragma once
// The local web server: the dashboard files, the metrics page and the web API on port 8000.

#include <atomic>
#include <cstdint>

#include "models.h"
#include "reading.h"
#include "serial.h"

namespace quarno {

// What the web server hands to its handlers; all of it lives for the whole run.
struct WebContext {
  SharedSettings& settings;
  DeviceChannel& device;
  std::atomic<bool>& active;  // handed in; the web server doesn't use it
  SharedReading& reading;
};

// Logs "webserver started on http://localhost:8000", listens on 0.0.0.0:8000 and serves until
// listening or accepting fails; then logs the failure and returns.
void webserver(SharedSettings& settings, DeviceChannel& device, std::atomic<bool>& active,
               SharedReading& reading);

}  // namespace quarno
