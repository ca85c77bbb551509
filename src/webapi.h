#pragma once
// The web API behind the dashboard: the routes after the metrics page, in the order they are
// tried.

#include <vector>

#include "webframe.h"
#include "webserver.h"

namespace quarno {

// GET /settings, POST /settings, GET /cmd/:cmd, GET /con/user, POST /con/create, GET /uptime.
std::vector<WebRoute> apiRoutes(WebContext& context);

}  // namespace quarno
