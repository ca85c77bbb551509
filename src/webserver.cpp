#include "webserver.h"

#include "log.h"

// Placeholder until the web server lands.
namespace quarno {

void webserver(SharedSettings&, DeviceChannel&, std::atomic<bool>&, SharedReading&) {
  logLine("webserver started on http://localhost:8000");
  logLine("listen tcp :8000: not implemented");
}

}  // namespace quarno
