#pragma once
// The local web server: the dashboard files, the metrics page and the web API on port 8000.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "models.h"
#include "reading.h"
#include "serial.h"
#include "webframe.h"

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

struct WebServerOptions {
  std::uint16_t port = 8000;  // 0: any free port (tests)
  std::size_t maxConnections = 262144;
  unsigned ioThreads = 0;  // 0: one per core, at most 4
};

// The HTTP server: HTTP/1.1 on IPv4, persistent connections and pipelining, the request limits
// and the answers of its own, each connection served without blocking the others.
class WebServer {
 public:
  WebServer(WebRouter router, WebServerOptions options = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens on 0.0.0.0. The error is the failure's text,
  // e.g. "listen tcp :8000: bind: address already in use".
  std::expected<void, std::string> listen();
  // The port listened on.
  std::uint16_t port() const;
  // Serves until accepting fails or stop() is called; returns the failure's text ("" after
  // stop()).
  std::string run();
  // Ends run() from any thread.
  void stop();

  class Impl;  // the sockets and threads, out of sight of the callers

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs raw request bytes through the server's request handling without a socket: the parser,
// the limits, the dispatch and the answer writer, as one connection that receives `bytes` in
// pieces of `piece` bytes and then closes. Returns every byte the server would send.
std::string answerRawRequests(const WebRouter& router, std::string_view bytes, std::size_t piece = 0);

// Raises the soft limit of open descriptors to the hard limit, for many connections at once.
void raiseDescriptorLimit();

}  // namespace quarno
