#pragma once
// Web mode: the web server on port 8000 with the metrics page, the API and the dashboard
// files, made from the objects that the tasks share.

#include "app/shared.h"

namespace quarno {

// Logs "webserver started on http://localhost:8000", listens on 0.0.0.0:8000 and serves until
// listening or accepting fails; then logs the failure and returns.
void webserver(SharedState& shared);

}  // namespace quarno
