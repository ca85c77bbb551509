// GET /readings beside GET /settings in one server: the web API over a ring that holds a whole
// day of readings (one every 2 s, a tenth of them failed), as a program that has run for a day
// has it. bench/run measures both routes on it with wrk.
//
//   build-bench/bench/readings_server PORT

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/models.h"
#include "app/webapi.h"
#include "device/history.h"
#include "http/webframe.h"
#include "http/webserver.h"

using namespace quarno;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: readings_server PORT\n", stderr);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));

  auto* history =
      new ReadingHistory(ReadingHistory::daySlots, std::chrono::steady_clock::now() - std::chrono::hours(24));
  for (std::size_t i = 0; i < ReadingHistory::daySlots; ++i) {
    double value = std::round((21.5 + 3 * std::sin(static_cast<double>(i) / 2000)) * 10) / 10;
    history->recordAt(static_cast<std::uint32_t>(i * 20), {value, i % 10 != 0});
  }

  auto* settings = new SharedSettings;
  auto* device = new DeviceChannel;
  auto* active = new std::atomic<bool>(false);
  auto* reading = new SharedReading;
  auto* context = new WebContext{*settings, *device, *active, *reading, history};
  auto* router = new WebRouter;
  router->routes = apiRoutes(*context);

  raiseDescriptorLimit();
  WebServer server(dispatcher(*router), {.port = port});
  if (auto listening = server.listen(); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s\n", server.run().c_str());
  return 0;
}
