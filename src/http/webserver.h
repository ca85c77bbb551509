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

#include "http/httpsession.h"
#include "http/webcall.h"

namespace quarno {

struct WebServerOptions {
  std::uint16_t port = 8000;  // 0: any free port (tests)
  // Connections served at once. The server takes fewer when the descriptor limit of the
  // process is lower: it keeps descriptorReserve descriptors free for the rest of the program.
  std::size_t maxConnections = 262144;
  unsigned ioThreads = 0;  // 0: one per core, at most 4
  // Bytes of request bodies that all connections together may hold in memory. A request whose
  // body would go beyond is answered 503 and its connection closed.
  std::size_t bodyBudget = defaultBodyBudget;
};

// Descriptors that the server leaves to the rest of the program: the device, settings.json
// with its temporary file and directory, the log, the cloud calls and the metrics sampler.
inline constexpr std::size_t descriptorReserve = 64;

// The HTTP server: HTTP/1.1 on IPv4, persistent connections and pipelining, the request limits
// and the answers of its own, each connection served without blocking the others.
//
// Under pressure it sheds load rather than fail: at the connection cap it closes the
// connection that has been idle longest (between requests), else the one stalled longest on
// its peer (mid-request or with its answer unread), and takes the new one once it has closed;
// it refuses new ones only when every connection is busy in a handler; request bodies beyond the body budget
// get 503; a connection whose service runs out of memory is closed, and the others go on.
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
  // The TCP sockets that the server holds: its listening socket once listening, and its open
  // connections. From any thread.
  std::size_t heldSockets() const;
  // Serves until accepting fails or stop() is called; returns the failure's text ("" after
  // stop()).
  std::string run();
  // Ends run() from any thread.
  void stop();

  class Impl;  // the sockets and threads, out of sight of the callers

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open descriptors to the hard limit, for many connections at once.
void raiseDescriptorLimit();

}  // namespace quarno
