// Raw bytes through the web server's request handling, as one connection would receive them:
// the parser, the header and body limits, the dispatch with its stages and routes, the file
// lookups and the answer writer. The first byte sets the size of the pieces the bytes arrive
// in. Every answer must be well-formed; nothing may crash or trip a sanitizer.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/models.h"
#include "app/webapi.h"
#include "app/webmetrics.h"
#include "device/reading.h"
#include "device/serial.h"
#include "http/rawrequests.h"
#include "http/webframe.h"

using namespace quarno;

namespace {

const EmbeddedFile files[] = {
    {"web/build/LICENSE", "text"},
    {"web/build/empty", ""},
    {"web/build/index.html", "<!doctype html>"},
    {"web/build/static/css/main.css", "body{}"},
    {"web/build/static/js/main.js", "x=1"},
    {"web/build/static/js/main.js.map", "{}"},
    {"web/build/sub/index.html", "sub"},
};

// The server's own routes, with a device that answers every command at once, a cloud service
// that refuses every connection at once, and settings.json in a directory of its own. All of it
// lives until the process ends; the device's task waits on its channel until then.
const WebDispatch& dispatch() {
  static WebDispatch* dispatch = [] {
    static char dir[] = "/tmp/quarno-web-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
    std::atexit([] {
      ::unlink("settings.json");
      ::rmdir(dir);
    });
    ::setenv("QUARNO_CLOUD_URL", "https://127.0.0.1:9", 1);
    auto* settings = new SharedSettings;
    auto* device = new DeviceChannel;
    auto* active = new std::atomic<bool>(false);
    auto* reading = new SharedReading;
    auto* context = new WebContext{*settings, *device, *active, *reading};
    auto* sampler = new MetricsSampler;
    std::thread([device] {
      for (;;) device->receive().deliver("~Ianswer\n");
    }).detach();
    reading->store({23.5, true});
    auto* r = new WebRouter;
    r->files = files;
    r->routes.push_back({"GET", "/monitor", monitorHandler(*sampler)});
    for (WebRoute& route : apiRoutes(*context)) r->routes.push_back(std::move(route));
    return new WebDispatch(dispatcher(*r));
  }();
  return *dispatch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 32;  // 0: all at once
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out = answerRawRequests(dispatch(), bytes, piece);

  // The first answer: a status line and a header section of "Name: value" lines with Date
  // and without Server.
  std::string_view rest = out;
  if (rest.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) rest.remove_prefix(25);  // before a body
  if (rest.empty()) return 0;
  std::size_t end = rest.find("\r\n\r\n");
  if (!rest.starts_with("HTTP/1.1 ") || end == std::string_view::npos) std::abort();
  std::string_view head = rest.substr(0, end + 2);
  if (head.find("\r\nDate: ") == std::string_view::npos) std::abort();
  if (head.find("\r\nServer:") != std::string_view::npos) std::abort();
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
    std::size_t lineEnd = head.find("\r\n", line);
    if (head.substr(line, lineEnd - line).find(": ") == std::string_view::npos) std::abort();
    line = lineEnd + 2;
  }
  return 0;
}
