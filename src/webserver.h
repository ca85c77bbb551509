#pragma once
// The HTTP transport: sockets, the request parser and its limits, persistent connections and
// the answer writer. What a request means is left to the dispatch that the server is given.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webcall.h"

namespace quarno {

// What the server asks of each parsed request: the handler to run (which must live as long
// as the server), or nullptr when `response` already holds the whole answer.
using WebDispatch = std::function<const WebHandler*(WebRequest& request, WebResponse& response)>;

struct WebServerOptions {
  std::uint16_t port = 8000;  // 0: any free port (tests)
  std::size_t maxConnections = 262144;
  unsigned ioThreads = 0;  // 0: one per core, at most 4
};

// The HTTP server: HTTP/1.1 on IPv4, persistent connections and pipelining, the request limits
// and the answers of its own, each connection served without blocking the others.
class WebServer {
 public:
  WebServer(WebDispatch dispatch, WebServerOptions options = {});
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
std::string answerRawRequests(const WebDispatch& dispatch, std::string_view bytes, std::size_t piece = 0);

// Raises the soft limit of open descriptors to the hard limit, for many connections at once.
void raiseDescriptorLimit();

}  // namespace quarno
