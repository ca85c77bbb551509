#pragma once
// The web API behind the dashboard: the routes after the metrics page, in the order they are
// tried.

#include <atomic>
#include <vector>

#include "models.h"
#include "reading.h"
#include "serial.h"
#include "webframe.h"

namespace quarno {

// What the API's handlers use; all of it lives for the whole run.
struct WebContext {
  SharedSettings& settings;
  DeviceChannel& device;
  std::atomic<bool>& active;
  SharedReading& reading;
};

// GET /settings, POST /settings, GET /cmd/:cmd, GET /con/user, POST /con/create, GET /uptime.
std::vector<WebRoute> apiRoutes(WebContext& context);

}  // namespace quarno
