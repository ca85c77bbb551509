// The HTTP transport: the sessions of httpsession.h (Beast's parser) on sockets, served by the
// epoll loops of eventloop.h, with the handlers that block on the threads of blockingpool.h.
//
// Each I/O thread runs an event loop of its own; a connection lives on one of them for its
// whole life, so its steps never run concurrently and need no lock. A handler that has to wait
// (the device, the cloud service) finishes later: its result is posted back to the
// connection's loop, and the thread serves other connections meanwhile.
//
// A keep-alive request costs two system calls, its read and its write: sockets are registered
// once, edge-triggered, and a socket is read only after it has reported bytes. An idle
// connection holds its socket and nothing else.

#include "webserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "ascii.h"
#include "blockingpool.h"
#include "eventloop.h"
#include "httpsession.h"
#include "programfile.h"

namespace quarno {
namespace {

namespace net = boost::asio;

constexpr std::size_t drainLimit = 1 << 20;    // bytes read and dropped before a close
constexpr std::size_t burstConnections = 256;  // connections at once after which memory is handed back
constexpr std::size_t sendFromFileAbove = 16384;  // body bytes; smaller ones are cheaper to copy

class Connection;

// Connections of one loop that wait for their peer, in the order they began to wait: the
// first is the one that has waited longest.
struct WaitList {
  Connection* first = nullptr;
  Connection* last = nullptr;
};

// The connections of one loop: all of them, so that they can be closed when the server stops,
// and those that wait for their peer, the ones to close when the cap is reached: first those
// waiting for their next request (idle), then those whose request (or whose closing drain) has
// stalled on the peer. Each loop has its own, so that a request touches nothing another loop
// uses.
struct ConnectionList {
  Connection* first = nullptr;  // only touched on the loop's thread

  // Held by the loop's thread to change the wait lists, and by the accepting thread to look
  // for the longest waiting connection at the cap.
  std::mutex waitMutex;
  WaitList idle;
  WaitList stalled;

  // The large compiled-in bodies sent so far, with their place in the program's file (none
  // when the file doesn't hold them): the check reads the file, so each is checked once.
  std::vector<std::pair<std::string_view, std::optional<off_t>>> bodiesInFile;  // the loop's thread
};

}  // namespace

class WebServer::Impl : private EventLoop::Watcher {
 public:
  Impl(WebDispatch dispatch, WebServerOptions options);
  ~Impl();

  std::expected<void, std::string> listen();
  std::string run();
  void stop();
  void connectionClosed();
  std::uint16_t port() const;
  std::size_t heldSockets() const { return (listening_.load() ? 1 : 0) + connections_.load(); }
  // After a burst of connections has closed: gives the memory they used back to the system.
  void giveMemoryBack();

  const WebDispatch dispatch_;
  BodyBudget bodies_;
  const ProgramFile program_;

 private:
  void onEvents(std::uint32_t events) override;  // the listening socket
  void acceptSome();
  bool makeRoom();
  bool closeLongestWaiting(WaitList ConnectionList::*which);
  void pauseAccepting();
  void resumeAccepting();
  void stopAll();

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
  std::size_t nextLoop_ = 0;
  std::string failure_;

 public:
  // Declared last: destroyed (and joined) first, since its jobs post to the loops.
  BlockingPool workers_{8};
};

namespace {

class Connection final : public EventLoop::Watcher, public std::enable_shared_from_this<Connection> {
 public:
  Connection(WebServer::Impl& server, EventLoop& loop, ConnectionList& list, int fd)
      : server_(server), loop_(loop), list_(list), fd_(fd), session_(server.dispatch_, server.bodies_) {}
  ~Connection() {
    leaveWaiting();
    if (fd_ >= 0) ::close(fd_);
    server_.connectionClosed();
  }

  // On the loop's thread.
  void start() {
    self_ = shared_from_this();
    next_ = list_.first;
    if (next_) next_->prev_ = this;
    list_.first = this;
    if (!loop_.watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this)) return closeNow();
    step();
  }

  // The end of a handler run; from the handler, from this connection's thread or another.
  void completeHandler(WebResult result) {
    if (loop_.inLoopThread()) {
      if (inHandler_) {
        syncResult_ = std::move(result);
        return;
      }
      if (fd_ < 0) return;  // closed meanwhile: nobody takes the answer
      if (waiting_ == Wait::peer) waiting_ = Wait::nothing;
      session_.handlerDone(std::move(result));
      return step();
    }
    loop_.post([self = shared_from_this(), result = std::move(result)]() mutable {
      self->completeHandler(std::move(result));
    });
  }

  EventLoop& loop() { return loop_; }
  WebServer::Impl& server() { return server_; }
  Session& session() { return session_; }
  bool peerGone() const { return peerGone_.load(); }

  // Chosen to make room at the cap: closes the connection if it still waits for its peer, on
  // the loop's thread. False when it has got busy meanwhile; it may be chosen again later.
  bool closeIfWaiting() {
    if (waitingIn_ != WaitingIn::none) {
      closeNow();
      return true;
    }
    std::lock_guard lock(list_.waitMutex);
    chosen_ = false;
    return false;
  }

  void closeNow() {
    leaveWaiting();
    if (fd_ < 0) return;
    ::close(fd_);  // also ends the registration
    fd_ = -1;
    waiting_ = Wait::nothing;
    session_.release();
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    if (list_.first == this) list_.first = next_;
    prev_ = next_ = nullptr;
    // Events of this batch may still name it.
    loop_.retire(std::move(self_));
  }

 private:
  enum class Wait { nothing, read, write, peer, drain };
  enum class WaitingIn : std::uint8_t { none, idle, stalled };

  void onEvents(std::uint32_t events) override {
    try {
      handleEvents(events);
    } catch (const std::bad_alloc&) {
      closeNow();  // out of memory: this connection ends, the server goes on
    }
  }
  void handleEvents(std::uint32_t events) {
    if (fd_ < 0) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hungUp_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    switch (waiting_) {
      case Wait::read:
        if (readable_) readNow();
        break;
      case Wait::write:
        if (writable_) writeNow();
        break;
      case Wait::peer:
        if (readable_) checkPeer();
        break;
      case Wait::drain:
        if (readable_) drainNow();
        break;
      case Wait::nothing:
        break;
    }
  }

  // Drives the session until it waits for the socket or for a handler. Running out of memory
  // while serving this connection ends this connection, not the server.
  void step() {
    try {
      advance();
    } catch (const std::bad_alloc&) {
      closeNow();
    }
  }
  void advance() {
    for (;;) {
      switch (session_.advance()) {
        case Session::Step::read:
          return read();
        case Session::Step::write:
          output_ = session_.output();
          bodyOffset_ = placeInProgramFile(output_[1]);
          return writeNow();
        case Session::Step::callHandler:
          if (!callHandler()) return watchPeer();
          continue;
        case Session::Step::close:
          return closeGracefully();
      }
    }
  }

  // Reads only when the socket has reported bytes since it last ran dry; otherwise the next
  // event brings them.
  void read() {
    session_.release();
    if (!readable_) {
      waiting_ = Wait::read;
      enterWaiting();
      return;
    }
    readNow();
  }

  // While it waits for its peer, a connection is in one of its loop's wait lists: the idle
  // one between requests, the stalled one in the middle of a request or of its closing drain.
  void enterWaiting() {
    if (waitingIn_ != WaitingIn::none) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const WaitingIn which = session_.idle() ? WaitingIn::idle : WaitingIn::stalled;
    WaitList& list = waitList(which);
    std::lock_guard lock(list_.waitMutex);
    waitingSince_ = {now.tv_sec, now.tv_nsec};
    waitPrev_ = list.last;
    waitNext_ = nullptr;
    (waitPrev_ ? waitPrev_->waitNext_ : list.first) = this;
    list.last = this;
    waitingIn_ = which;
  }
  void leaveWaiting() {
    if (waitingIn_ == WaitingIn::none) return;
    std::lock_guard lock(list_.waitMutex);
    WaitList& list = waitList(waitingIn_);
    (waitPrev_ ? waitPrev_->waitNext_ : list.first) = waitNext_;
    (waitNext_ ? waitNext_->waitPrev_ : list.last) = waitPrev_;
    waitPrev_ = waitNext_ = nullptr;
    waitingIn_ = WaitingIn::none;
  }
  WaitList& waitList(WaitingIn which) { return which == WaitingIn::idle ? list_.idle : list_.stalled; }

 public:
  // The longest waiting connection of a wait list, if one is still alive. With its loop's
  // wait mutex held, so that the connections listed can't go meanwhile.
  // Those already chosen to make room are passed over: each choice frees a place of its own.
  static std::shared_ptr<Connection> longestWaitingOf(const WaitList& list) {
    for (Connection* c = list.first; c != nullptr; c = c->waitNext_) {
      if (c->chosen_) continue;
      if (auto alive = c->weak_from_this().lock()) return alive;  // else on its way out
    }
    return nullptr;
  }
  // When it started waiting; with its loop's wait mutex held.
  std::pair<time_t, long> waitingSince() const { return waitingSince_; }
  // Marks it as chosen to make room; with its loop's wait mutex held.
  void choose() { chosen_ = true; }
  ConnectionList& list() { return list_; }

 private:
  void readNow() {
    waiting_ = Wait::nothing;
    leaveWaiting();
    net::mutable_buffer space = session_.readSpace();
    ssize_t n;
    do {
      n = ::recv(fd_, space.data(), space.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      // A short read emptied the socket: bytes that come later raise a new event.
      if (static_cast<std::size_t>(n) < space.size() && !hungUp_) readable_ = false;
      session_.received(static_cast<std::size_t>(n));
    } else if (n == 0) {
      session_.receivedEnd();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      session_.release();
      waiting_ = Wait::read;
      enterWaiting();
      return;
    } else {
      return closeNow();
    }
    step();
  }

  // Where a body lies in the program's file, when it is a large compiled-in one: the page
  // cache then sends it (sendfile) without a copy through this process.
  std::optional<off_t> placeInProgramFile(net::const_buffer body) {
    if (body.size() < sendFromFileAbove || server_.program_.fd() < 0) return std::nullopt;
    std::string_view bytes(static_cast<const char*>(body.data()), body.size());
    for (const auto& [known, offset] : list_.bodiesInFile) {
      if (known.data() == bytes.data() && known.size() == bytes.size()) return offset;
    }
    std::optional<off_t> offset = server_.program_.offsetOf(bytes);
    // Bodies outside the file's mappings (built for one answer) are not kept.
    if (offset) list_.bodiesInFile.emplace_back(bytes, offset);
    return offset;
  }

  void writeNow() {
    waiting_ = Wait::nothing;
    for (;;) {
      if (bodyOffset_ && output_[0].size() == 0 && output_[1].size() != 0) {
        ssize_t n = ::sendfile(fd_, server_.program_.fd(), &*bodyOffset_, output_[1].size());
        if (n > 0) {
          output_[1] += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          writable_ = false;
          waiting_ = Wait::write;
          return;
        }
        if (n < 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return closeNow();
        bodyOffset_.reset();  // the file can't be sent from after all: the rest is copied
        continue;
      }
      std::array<iovec, 2> parts{};
      std::size_t count = 0;
      for (net::const_buffer& part : output_) {
        if (part.size() == 0 || (bodyOffset_ && &part == &output_[1])) continue;
        parts[count++] = {const_cast<void*>(part.data()), part.size()};
      }
      if (count == 0) {
        session_.written();
        return step();
      }
      msghdr message{};
      message.msg_iov = parts.data();
      message.msg_iovlen = count;
      // The head waits briefly for the body that sendfile sends next, to share its packets.
      ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (bodyOffset_ ? MSG_MORE : 0));
      if (n >= 0) {
        auto sent = static_cast<std::size_t>(n);
        for (net::const_buffer& part : output_) {
          std::size_t used = std::min(sent, part.size());
          part += used;
          sent -= used;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writable_ = false;
        waiting_ = Wait::write;
        return;
      }
      return closeNow();
    }
  }

  // Runs the route's handler. True when it finished before returning.
  bool callHandler();

  // While a handler waits (for the device or the cloud service), notice a client that closes
  // its connection: nobody can take the answer any more, so the socket closes at once and a
  // device command still queued for it is dropped. Bytes of a next request stay unread until
  // this answer has gone out. A client that has only shut down its sending side counts as
  // gone too: without writing, the two look the same.
  void watchPeer() {
    if (!session_.peerStillSending()) return peerLeft();
    waiting_ = Wait::peer;
    if (readable_) checkPeer();
  }
  void checkPeer() {
    char probe;
    ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return peerLeft();
    if (n > 0) {
      waiting_ = Wait::nothing;  // a next request: read once this answer has gone out
    } else if (errno != EINTR) {
      readable_ = false;
    }
  }
  void peerLeft() {
    peerGone_ = true;
    closeNow();
  }

  // After an answer that ends the connection: stop sending, then read and drop what the peer
  // still sends until it closes, so that it gets the answer rather than a reset.
  void closeGracefully() {
    session_.release();
    if (!session_.peerStillSending()) return closeNow();
    if (::shutdown(fd_, SHUT_WR) != 0) return closeNow();
    readable_ = true;
    drainNow();
  }
  void drainNow() {
    waiting_ = Wait::nothing;
    leaveWaiting();
    thread_local std::array<char, 4096> dropped;
    for (;;) {
      ssize_t n = ::recv(fd_, dropped.data(), dropped.size(), 0);
      if (n > 0) {
        drained_ += static_cast<std::size_t>(n);
        if (drained_ > drainLimit) return closeNow();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        waiting_ = Wait::drain;
        enterWaiting();
        return;
      }
      return closeNow();
    }
  }

  WebServer::Impl& server_;
  EventLoop& loop_;
  ConnectionList& list_;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  std::shared_ptr<Connection> self_;  // while the socket is open
  int fd_;
  Wait waiting_ = Wait::nothing;
  bool readable_ = false;
  bool writable_ = true;
  bool hungUp_ = false;
  bool inHandler_ = false;
  std::atomic<bool> peerGone_{false};
  // The place in one of the loop's wait lists, guarded by its waitMutex; waitingIn_ is the
  // loop's own. Small members first, in the padding after the flags above: an idle connection
  // costs no more than it did with one list.
  WaitingIn waitingIn_ = WaitingIn::none;
  bool chosen_ = false;  // chosen to make room at the cap; guarded by the wait mutex
  Connection* waitPrev_ = nullptr;
  Connection* waitNext_ = nullptr;
  std::pair<time_t, long> waitingSince_{};
  Session session_;
  std::array<net::const_buffer, 2> output_;
  std::optional<off_t> bodyOffset_;  // output_[1]'s place in the program's file, advanced as sent
  std::optional<WebResult> syncResult_;
  std::size_t drained_ = 0;
};

// The handler's side of one run on a connection.
class ConnectionCall final : public WebCallState, public std::enable_shared_from_this<ConnectionCall> {
 public:
  explicit ConnectionCall(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~ConnectionCall() override {
    if (!finished_.load()) finish(failText("the handler gave no answer"));
  }

  const WebRequest& request() const override { return connection_->session().request(); }
  WebResponse& response() override { return connection_->session().response(); }

  void finish(WebResult result) override {
    if (finished_.exchange(true)) return;
    connection_->completeHandler(std::move(result));
  }

  void resume(std::function<WebResult()> step) override {
    connection_->loop().post([self = shared_from_this(), step = std::move(step)] {
      if (!self->finished_.load()) self->finish(guarded(step));
    });
  }

  void runBlocking(std::function<WebResult()> work) override {
    connection_->server().workers_.submit([self = shared_from_this(), work = std::move(work)] {
      if (!self->finished_.load()) self->finish(guarded(work));
    });
  }

  bool peerGone() const override { return connection_->peerGone(); }

  void offload(std::function<void()> work) override {
    connection_->server().workers_.submit([self = shared_from_this(), work = std::move(work)] {
      if (self->finished_.load()) return;
      WebResult outcome = guarded([&work]() -> WebResult {
        work();
        return {};
      });
      if (!outcome) self->finish(std::move(outcome));  // a fault; otherwise `work` finishes the call
    });
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::atomic<bool> finished_{false};
};

bool Connection::callHandler() {
  auto call = std::make_shared<ConnectionCall>(shared_from_this());
  inHandler_ = true;
  syncResult_.reset();
  invokeHandler(session_.handler(), call);
  // Dropping the last reference to an unfinished call finishes it with a failure.
  call.reset();
  inHandler_ = false;
  if (!syncResult_) return false;
  session_.handlerDone(std::move(*syncResult_));
  syncResult_.reset();
  return true;
}

bool isResourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Errors of one pending connection that accept() passes on; the listener itself is fine.
bool isTransientAcceptError(int e) {
  return e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH ||
         e == ETIMEDOUT;
}

std::string errorText(int e) { return lowerAscii(std::generic_category().message(e)); }

// The connections that fit under the descriptor limit of the process, keeping
// descriptorReserve free for the rest of the program, and at most `wanted`.
std::size_t connectionCapFor(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(fds);
  }
  const std::size_t used = open + descriptorReserve;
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
  if (listener_ < 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string WebServer::Impl::run() {
  loops_[0]->post([this] { resumeAccepting(); });
  auto serve = [this](std::size_t i) {
    loops_[i]->run();
    // The server has stopped: the loop's connections go with it.
    while (Connection* connection = connectionsOf_[i].first) connection->closeNow();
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
  for (int i = 0; i < 64 && accepting_; ++i) {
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
    // At the cap, the connection that has waited longest for its next request makes room,
    // the way nginx reuses keep-alive connections; with none of those, the one whose request
    // has stalled longest on its peer, so that half-sent requests can't hold the table for
    // ever. With none waiting for its peer at all (every one in a handler or sending), the new
    // connection is refused: closed at once, rather than left waiting for an answer that
    // can't come.
    if (connections_.load() >= connectionCap_ && !makeRoom()) {
      ::close(fd);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::size_t index = nextLoop_++ % loops_.size();
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(*this, *loops_[index], connectionsOf_[index], fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);  // out of memory: this connection goes, the server goes on
      continue;
    }
    std::size_t now = connections_.fetch_add(1) + 1;
    if (now > busiest_.load()) busiest_ = now;
    if (index == 0) {
      connection->start();
    } else {
      loops_[index]->post([connection] { connection->start(); });
    }
  }
}

// Closes a connection that waits for its peer, to make room for a new one: the one that has
// waited longest for its next request, else the one whose request has stalled longest. False
// when none waits. Only on loop 0, the accepting one.
bool WebServer::Impl::makeRoom() {
  return closeLongestWaiting(&ConnectionList::idle) || closeLongestWaiting(&ConnectionList::stalled);
}

// Closes the connection that has waited longest in `which` of the loops' wait lists. False
// when none is waiting there.
bool WebServer::Impl::closeLongestWaiting(WaitList ConnectionList::*which) {
  std::shared_ptr<Connection> longest;
  std::pair<time_t, long> since{};
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    std::shared_ptr<Connection> candidate;
    {
      std::lock_guard lock(connectionsOf_[i].waitMutex);
      candidate = Connection::longestWaitingOf(connectionsOf_[i].*which);
      if (!candidate || (longest && candidate->waitingSince() >= since)) continue;
      since = candidate->waitingSince();
    }
    // Outside the lock: dropping the last reference to a connection takes its loop's lock.
    longest.swap(candidate);
  }
  if (!longest) return false;
  {
    std::lock_guard lock(longest->list().waitMutex);
    longest->choose();
  }
  longest->loop().post([this, longest] {
    // One that got busy meanwhile stays; the next longest goes in its place.
    if (!longest->closeIfWaiting()) loops_[0]->post([this] { makeRoom(); });
  });
  return true;
}

void WebServer::Impl::connectionClosed() {
  std::size_t before = connections_.fetch_sub(1);
  if (stopping_) return;
  // A burst has ended when few of its connections are left: hand its memory back once.
  std::size_t busiest = busiest_.load();
  if (busiest >= burstConnections && before - 1 <= busiest / 16 && busiest_.compare_exchange_strong(busiest, before - 1)) {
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

namespace {

// The handler's side of a run without a connection: the result is handed over to the caller,
// who waits for it.
struct RawOutcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<WebResult> result;

  WebResult wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return result.has_value(); });
    return *result;
  }
};

class RawCall final : public WebCallState {
 public:
  RawCall(Session& session, std::shared_ptr<RawOutcome> outcome) : session_(session), outcome_(std::move(outcome)) {}
  ~RawCall() override { finish(failText("the handler gave no answer")); }

  const WebRequest& request() const override { return session_.request(); }
  WebResponse& response() override { return session_.response(); }
  void finish(WebResult result) override {
    std::lock_guard lock(outcome_->mutex);
    if (outcome_->result) return;
    outcome_->result = std::move(result);
    outcome_->done.notify_all();
  }
  void resume(std::function<WebResult()> step) override { finish(guarded(step)); }
  void runBlocking(std::function<WebResult()> work) override { finish(guarded(work)); }
  bool peerGone() const override { return false; }

  void offload(std::function<void()> work) override {
    WebResult outcome = guarded([&work]() -> WebResult {
      work();
      return {};
    });
    if (!outcome) finish(std::move(outcome));
  }

 private:
  Session& session_;
  std::shared_ptr<RawOutcome> outcome_;
};

}  // namespace

std::string answerRawRequests(const WebDispatch& dispatch, std::string_view bytes, std::size_t piece,
                              std::size_t bodyBudget) {
  BodyBudget bodies(bodyBudget);
  Session session(dispatch, bodies);
  std::string out;
  std::size_t offset = 0;
  if (piece == 0) piece = std::max<std::size_t>(bytes.size(), 1);
  for (;;) {
    switch (session.advance()) {
      case Session::Step::read: {
        if (offset >= bytes.size()) {
          session.receivedEnd();
          break;
        }
        net::mutable_buffer space = session.readSpace();
        std::size_t n = std::min({space.size(), piece, bytes.size() - offset});
        std::memcpy(space.data(), bytes.data() + offset, n);
        session.received(n);
        offset += n;
        break;
      }
      case Session::Step::write:
        for (net::const_buffer part : session.output()) out.append(static_cast<const char*>(part.data()), part.size());
        session.written();
        break;
      case Session::Step::callHandler: {
        auto outcome = std::make_shared<RawOutcome>();
        auto call = std::make_shared<RawCall>(session, outcome);
        invokeHandler(session.handler(), call);
        call.reset();
        session.handlerDone(outcome->wait());
        break;
      }
      case Session::Step::close:
        return out;
    }
  }
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace quarno
