#include "app/webmode.h"

#include "app/webapi.h"
#include "app/webmetrics.h"
#include "app/webscrape.h"
#include "base/embedded.h"
#include "base/log.h"
#include "http/webframe.h"
#include "http/webserver.h"

namespace quarno {
namespace {

// Everything web mode sets up, in the order the routes are tried: the metrics page, the scrape
// page for monitoring systems, the API, then the dashboard files.
struct WebMode {
  explicit WebMode(SharedState& shared)
      : context{shared.settings, shared.device, shared.active, shared.reading, shared.history.get()},
        server(dispatcher(router)),
        sampler(std::chrono::milliseconds(3000),
                [this] { return static_cast<std::int64_t>(server.heldSockets()); }) {
    router.routes.push_back({"GET", "/monitor", monitorHandler(sampler)});
    router.routes.push_back({"GET", "/metrics", scrapeHandler(shared.reading, shared.active)});
    for (WebRoute& route : apiRoutes(context)) router.routes.push_back(std::move(route));
    router.files = embeddedFiles();
  }

  WebContext context;
  WebRouter router;  // filled below, before the server listens
  WebServer server;
  // The process's TCP sockets are the server's. Takes its first sample before the server
  // listens.
  MetricsSampler sampler;
};

}  // namespace

void webserver(SharedState& shared) {
  logLine("webserver started on http://localhost:8000");
  raiseDescriptorLimit();

  // Never torn down, like the shared objects: the process ends as soon as webserver returns,
  // and the device link or a cloud call may still finish a request until then.
  WebMode& web = *new WebMode(shared);
  if (auto listening = web.server.listen(); !listening) {
    logLine(listening.error());
    return;
  }
  logLine(web.server.run());
}

}  // namespace quarno
