// The HTTP transport: the connections of webconnection.h, each an HTTP session (httpsession.h)
// on a socket, served by the epoll loops of eventloop.h, with the handlers that block on the
// threads of blockingpool.h. This file listens, accepts and keeps the connection cap.
//
// Each I/O thread runs an event loop of its own; a connection lives on one of them for its
// whole life, so its steps never run concurrently and need no lock. A handler that has to wait
// (the device, the cloud service) finishes later: its result is posted back to the
// connection's loop, and the thread serves other connections meanwhile.
//
// A keep-alive request costs two system calls, its read and its write: sockets are registered
// once, edge-triggered, and a socket is read only after it has reported bytes. An idle
// connection holds its socket and nothing else.

#include "http/webserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/proctext.h"
#include "base/programfile.h"
#include "http/blockingpool.h"
#include "http/eventloop.h"
#include "http/httpsession.h"
#include "http/webconnection.h"
#include "text/ascii.h"

namespace quarno {
namespace {

constexpr std::size_t burstConnections = 256;  // connections at once after which memory is handed back

}  // namespace

// The server: the listening socket and the accepting loop (loop 0), the connection cap with
// the descriptor reserve, the loops and their threads, shutdown, and memory given back after a
// burst. Each connection (webconnection.h) reaches it only as its host.
class WebServer::Impl final : private EventLoop::Watcher, private ConnectionHost {
 public:
  Impl(WebDispatch dispatch, WebServerOptions options);
  ~Impl();

  std::expected<void, std::string> listen();
  std::string run();
  void stop();
  std::uint16_t port() const;
  std::size_t heldSockets() const { return (listening_.load() ? 1 : 0) + connections_.load(); }

 private:
  // The connections' host.
  const WebDispatch& dispatch() const override { return dispatch_; }
  BodyBudget& bodies() override { return bodies_; }
  const ProgramFile& program() const override { return program_; }
  BlockingPool& workers() override { return workers_; }
  void connectionClosed() override;

  void onEvents(std::uint32_t events) override;  // the listening socket
  void acceptSome();
  void admit(int fd);
  bool makeRoom();
  void placeNewcomer();
  void pauseAccepting();
  void resumeAccepting();
  void stopAll();
  // After a burst of connections has closed: gives the memory they used back to the system.
  void giveMemoryBack();

  const WebDispatch dispatch_;
  BodyBudget bodies_;
  const ProgramFile program_;
  WebServerOptions options_;
  std::size_t connectionCap_;  // maxConnections, or less to keep the descriptor reserve
  int listener_ = -1;
  // Declared before the loops: connections that go with them still leave their list.
  std::unique_ptr<ConnectionList[]> connectionsOf_;  // one per loop
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> listening_{false};
  std::atomic<std::size_t> busiest_{0};  // the most connections at once since memory was given back
  std::atomic<bool> stopping_{false};
  bool accepting_ = false;  // the listener is watched; only touched on loop 0
  // At the cap, the newcomer accepted to take the place of a connection chosen to make room
  // (only touched on loop 0), and whether that place is still awaited.
  int newcomer_ = -1;
  std::atomic<bool> roomAwaited_{false};
  std::size_t nextLoop_ = 0;
  std::string failure_;
  // Declared last: destroyed (and joined) first, since its jobs post to the loops.
  BlockingPool workers_{8};
};

namespace {

bool isResourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Errors of one pending connection that accept() passes on; the listener itself is fine.
bool isTransientAcceptError(int e) {
  return e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH ||
         e == ETIMEDOUT;
}

std::string errorText(int e) { return lowerAscii(std::generic_category().message(e)); }

// The connections that fit under the descriptor limit of the process, keeping
// descriptorReserve free for the rest of the program, and at most `wanted`. One descriptor
// more is kept for the newcomer at the cap, which waits there for a place or is refused.
std::size_t connectionCapFor(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t used = openDescriptorCount() + descriptorReserve + 1;
  const auto limitCount = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp<std::size_t>(limitCount > used ? limitCount - used : 1, 1, wanted);
}

}  // namespace

WebServer::Impl::Impl(WebDispatch dispatch, WebServerOptions options)
    : dispatch_(std::move(dispatch)),
      bodies_(options.bodyBudget),
      options_(options),
      connectionCap_(options.maxConnections) {
  unsigned threads = options.ioThreads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<EventLoop>());
  connectionsOf_ = std::make_unique<ConnectionList[]>(threads);
}

WebServer::Impl::~Impl() {
  stopping_ = true;
  stopAll();
  // Jobs that never ran may hold the last reference to a connection, which tells this server
  // when it goes.
  for (auto& loop : loops_) loop->dropJobs();
  if (newcomer_ >= 0) ::close(newcomer_);
  if (listener_ >= 0) ::close(listener_);
}

std::expected<void, std::string> WebServer::Impl::listen() {
  std::string where = "listen tcp :" + std::to_string(options_.port) + ": ";
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::unexpected(where + "socket: " + errorText(errno));
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(options_.port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(where + "bind: " + errorText(errno));
  }
  if (::listen(listener_, SOMAXCONN) != 0) return std::unexpected(where + "listen: " + errorText(errno));
  connectionCap_ = connectionCapFor(options_.maxConnections);
  listening_ = true;
  return {};
}

std::uint16_t WebServer::Impl::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

std::string WebServer::Impl::run() {
  loops_[0]->post([this] { resumeAccepting(); });
  auto serve = [this](std::size_t i) {
    loops_[i]->run();
    // The server has stopped: the loop's connections go with it.
    closeConnections(connectionsOf_[i]);
    dropSpareExchanges();
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back(serve, i);
  serve(0);
  for (std::thread& thread : threads) thread.join();
  return failure_;
}

void WebServer::Impl::stop() {
  loops_[0]->post([this] {
    stopping_ = true;
    pauseAccepting();
    stopAll();
  });
}

void WebServer::Impl::stopAll() {
  for (auto& loop : loops_) loop->stop();
}

void WebServer::Impl::pauseAccepting() {
  if (!accepting_) return;
  loops_[0]->unwatch(listener_);
  accepting_ = false;
}

void WebServer::Impl::resumeAccepting() {
  if (accepting_ || stopping_ || listener_ < 0) return;
  if (!loops_[0]->watch(listener_, EPOLLIN, this)) {
    failure_ = "accept tcp 0.0.0.0:" + std::to_string(options_.port) + ": " + errorText(errno);
    return stopAll();
  }
  accepting_ = true;
}

void WebServer::Impl::onEvents(std::uint32_t) { acceptSome(); }

void WebServer::Impl::acceptSome() {
  // A bounded number at a time, so that the connections' own events take turns with them.
  for (int i = 0; i < 64 && accepting_ && newcomer_ < 0; ++i) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (isTransientAcceptError(e)) continue;
      if (isResourceShortage(e)) {
        // Out of descriptors or memory: the listener is fine, so make room as at the cap and
        // try again shortly.
        makeRoom();
        pauseAccepting();
        loops_[0]->after(std::chrono::milliseconds(100), [this] { resumeAccepting(); });
        return;
      }
      failure_ = "accept tcp 0.0.0.0:" + std::to_string(options_.port) + ": " + errorText(e);
      pauseAccepting();
      return stopAll();
    }
    if (connections_.load() < connectionCap_) {
      admit(fd);
      continue;
    }
    // At the cap the newcomer is let in only once a place has really been freed, so the
    // connections never pass the cap into the descriptors kept for the rest of the program;
    // it waits in the one descriptor kept for it, and accepting waits with it.
    newcomer_ = fd;
    pauseAccepting();
    return placeNewcomer();
  }
}

void WebServer::Impl::admit(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::size_t index = nextLoop_++ % loops_.size();
  std::shared_ptr<Connection> connection;
  try {
    connection = acceptConnection(*this, *loops_[index], connectionsOf_[index], fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);  // out of memory: this connection goes, the server goes on
    return;
  }
  std::size_t now = connections_.fetch_add(1) + 1;
  if (now > busiest_.load()) busiest_ = now;
  startConnection(connection);
}

// The newcomer at the cap. The connection that has waited longest for its next request makes
// room, the way nginx reuses keep-alive connections; with none of those, the one that has
// stalled longest on its peer (mid-request, with its answer unread or in its closing drain),
// so that clients can't hold the table for ever. The newcomer comes in when a connection has
// closed; should the chosen one have got busy meanwhile, it looks again. With none waiting for
// its peer at all (every one in a handler), the newcomer is refused: closed at once, rather
// than left waiting for an answer that can't come. Accepting goes on after it. Only on loop 0.
void WebServer::Impl::placeNewcomer() {
  if (newcomer_ >= 0) {
    if (connections_.load() < connectionCap_) {
      admit(std::exchange(newcomer_, -1));
    } else if (roomAwaited_) {
      return;  // the chosen connection hasn't closed yet
    } else {
      roomAwaited_ = true;  // before the choice: the close may come at once
      if (makeRoom()) return;
      roomAwaited_ = false;
      ::close(std::exchange(newcomer_, -1));
    }
  }
  resumeAccepting();
}

// Has the connection that has waited longest for its next request, else the one that has
// stalled longest on its peer, closed to make room. False when none waits. Only on loop 0.
bool WebServer::Impl::makeRoom() {
  std::span lists(connectionsOf_.get(), loops_.size());
  auto busy = [this] {
    loops_[0]->post([this] {
      roomAwaited_ = false;
      placeNewcomer();
    });
  };
  return closeLongestWaiting(lists, &ConnectionList::idle, busy) ||
         closeLongestWaiting(lists, &ConnectionList::stalled, busy);
}

void WebServer::Impl::connectionClosed() {
  std::size_t before = connections_.fetch_sub(1);
  if (stopping_) return;
  // A place is free: a newcomer waiting for it comes in.
  if (roomAwaited_.exchange(false)) loops_[0]->post([this] { placeNewcomer(); });
  // A burst has ended when few of its connections are left: hand its memory back once.
  std::size_t busiest = busiest_.load();
  if (busiest >= burstConnections && before - 1 <= busiest / 16 &&
      busiest_.compare_exchange_strong(busiest, before - 1)) {
    loops_[0]->post([this] { giveMemoryBack(); });
  }
}

void WebServer::Impl::giveMemoryBack() {
  dropSpareExchanges();
  ::malloc_trim(0);
}

WebServer::WebServer(WebDispatch dispatch, WebServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(dispatch), options)) {}
WebServer::~WebServer() = default;
std::expected<void, std::string> WebServer::listen() { return impl_->listen(); }
std::uint16_t WebServer::port() const { return impl_->port(); }
std::size_t WebServer::heldSockets() const { return impl_->heldSockets(); }
std::string WebServer::run() { return impl_->run(); }
void WebServer::stop() { impl_->stop(); }

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace quarno
