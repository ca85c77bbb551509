#include "http/webconnection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

namespace quarno {
namespace {

namespace net = boost::asio;

constexpr std::size_t drainLimit = 1 << 20;       // bytes read and dropped before a close
constexpr std::size_t sendFromFileAbove = 16384;  // body bytes; smaller ones are cheaper to copy

}  // namespace

// One connection, through the life told in webconnection.h. Its steps run on its loop's thread
// only; completeHandler and peerGone are the ways in from other threads.
class Connection final : public EventLoop::Watcher,
                         public Waiter,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionHost& host, EventLoop& loop, ConnectionList& list, int fd)
      : host_(host), loop_(loop), list_(list), fd_(fd), session_(host.dispatch(), host.bodies()) {}
  ~Connection() {
    leaveWaiting();
    if (fd_ >= 0) closeSocket();  // never started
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
  ConnectionHost& host() { return host_; }
  Session& session() { return session_; }
  bool peerGone() const { return peerGone_.load(); }

  // Chosen to make room at the cap: closes the connection if it still waits for its peer, on
  // the loop's thread. False when it has got busy meanwhile; it may be chosen again later.
  bool closeIfWaiting() {
    if (in() != Waiter::In::none) {
      closeNow();
      return true;
    }
    std::lock_guard lock(list_.waitMutex);
    WaitLists::choose(*this, false);
    return false;
  }

  void closeNow() {
    leaveWaiting();
    if (fd_ < 0) return;
    closeSocket();  // also ends the registration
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

  // The socket's descriptor is what the cap counts: its place is free once it is closed,
  // whoever still holds the connection (a handler's call state that is still out).
  void closeSocket() {
    ::close(fd_);
    fd_ = -1;
    host_.connectionClosed();
  }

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
  // one between requests, the stalled one in the middle of a request, of an answer that the
  // peer doesn't take (its window full) or of its closing drain.
  void enterWaiting() { list_.enter(*this, session_.idle() ? Waiter::In::idle : Waiter::In::stalled); }
  void leaveWaiting() { list_.leave(*this); }

 public:
  // The longest waiting connection of a wait list, if one is still alive. With its loop's
  // wait mutex held, so that the connections listed can't go meanwhile.
  static std::shared_ptr<Connection> longestWaitingOf(const WaitList& list) {
    return WaitLists::longestWaiting(
        list, [](Waiter& waiter) { return static_cast<Connection&>(waiter).weak_from_this().lock(); });
  }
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
    if (body.size() < sendFromFileAbove || host_.program().fd() < 0) return std::nullopt;
    std::string_view bytes(static_cast<const char*>(body.data()), body.size());
    for (const auto& [known, offset] : list_.bodiesInFile) {
      if (known.data() == bytes.data() && known.size() == bytes.size()) return offset;
    }
    std::optional<off_t> offset = host_.program().offsetOf(bytes);
    // Bodies outside the file's mappings (built for one answer) are not kept.
    if (offset) list_.bodiesInFile.emplace_back(bytes, offset);
    return offset;
  }

  void writeNow() {
    waiting_ = Wait::nothing;
    leaveWaiting();
    for (;;) {
      if (bodyOffset_ && output_[0].size() == 0 && output_[1].size() != 0) {
        ssize_t n = ::sendfile(fd_, host_.program().fd(), &*bodyOffset_, output_[1].size());
        if (n > 0) {
          output_[1] += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitToWrite();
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) return waitToWrite();
      return closeNow();
    }
  }

  // The peer's window is full: the rest goes at the next event. Meanwhile the connection waits
  // for its peer, like a request that has stalled, and may make room at the cap.
  void waitToWrite() {
    writable_ = false;
    waiting_ = Wait::write;
    enterWaiting();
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

  ConnectionHost& host_;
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
  Session session_;
  std::array<net::const_buffer, 2> output_;
  std::optional<off_t> bodyOffset_;  // output_[1]'s place in the program's file, advanced as sent
  std::optional<WebResult> syncResult_;
  std::size_t drained_ = 0;
};

namespace {

// The handler's side of one run on a connection. It holds the connection until the run ends.
class ConnectionCall final : public HandlerCall, public std::enable_shared_from_this<ConnectionCall> {
 public:
  explicit ConnectionCall(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~ConnectionCall() override { finishUnanswered(); }

  const WebRequest& request() const override { return connection_->session().request(); }
  WebResponse& response() override { return connection_->session().response(); }
  bool peerGone() const override { return connection_->peerGone(); }

  void resume(std::function<WebResult()> step) override {
    connection_->loop().post([self = shared_from_this(), step = std::move(step)] { self->settle(step); });
  }
  void runBlocking(std::function<WebResult()> work) override {
    connection_->host().workers().submit(
        [self = shared_from_this(), work = std::move(work)] { self->settle(work); });
  }
  void offload(std::function<void()> work) override {
    connection_->host().workers().submit(
        [self = shared_from_this(), work = std::move(work)] { self->runOffloaded(work); });
  }

 private:
  void deliver(WebResult result) override { connection_->completeHandler(std::move(result)); }

  std::shared_ptr<Connection> connection_;
};

}  // namespace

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

std::shared_ptr<Connection> acceptConnection(ConnectionHost& host, EventLoop& loop, ConnectionList& list,
                                             int fd) {
  return std::make_shared<Connection>(host, loop, list, fd);
}

void startConnection(const std::shared_ptr<Connection>& connection) {
  if (connection->loop().inLoopThread()) return connection->start();
  connection->loop().post([connection] { connection->start(); });
}

void closeConnections(ConnectionList& list) {
  while (Connection* connection = list.first) connection->closeNow();
}

bool closeLongestWaiting(std::span<ConnectionList> lists, WaitList ConnectionList::*which,
                         std::function<void()> whenBusy) {
  std::shared_ptr<Connection> longest;
  std::pair<time_t, long> since{};
  for (ConnectionList& list : lists) {
    std::shared_ptr<Connection> candidate;
    {
      std::lock_guard lock(list.waitMutex);
      candidate = Connection::longestWaitingOf(list.*which);
      if (!candidate || (longest && WaitLists::since(*candidate) >= since)) continue;
      since = WaitLists::since(*candidate);
    }
    // Outside the lock: dropping the last reference to a connection takes its loop's lock.
    longest.swap(candidate);
  }
  if (!longest) return false;
  {
    std::lock_guard lock(longest->list().waitMutex);
    WaitLists::choose(*longest, true);
  }
  longest->loop().post([longest, whenBusy = std::move(whenBusy)] {
    // One that got busy meanwhile stays; the next longest goes in its place.
    if (!longest->closeIfWaiting()) whenBusy();
  });
  return true;
}

}  // namespace quarno
