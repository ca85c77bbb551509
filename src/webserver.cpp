// The HTTP transport on Boost.Beast's parser and Asio. The only file that includes them, since
// they are expensive to compile.
//
// Each I/O thread runs an io_context of its own; a connection lives on one of them for its
// whole life, so its steps never run concurrently and need no strand. A handler that has to
// wait (the device, the cloud service) finishes later: its result is posted back to the
// connection's io_context, and the thread serves other connections meanwhile.

#include "webserver.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ascii.h"
#include "httptables.h"

namespace quarno {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using RequestParser = http::request_parser<http::string_body>;

constexpr std::size_t headerLimit = 4096;      // request line and headers together
constexpr std::uint64_t bodyLimit = 4194304;   // 4 MiB
constexpr std::size_t chunkLineLimit = 65536;  // unparsed bytes while a body wants more
constexpr std::size_t drainLimit = 1 << 20;    // bytes read and dropped before a close

// "Tue, 15 Nov 1994 08:12:31 GMT", formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cachedSecond = now;
  }
  return {text, 29};
}

std::string_view lookupField(const void* source, std::string_view name) {
  const auto& fields = *static_cast<const http::fields*>(source);
  auto it = fields.find(name);
  if (it == fields.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

WebResult guarded(const std::function<WebResult()>& step) {
  try {
    return step();
  } catch (const std::exception& fault) {
    return failText(fault.what());
  } catch (...) {
    return failText("unknown fault");
  }
}

// Runs a handler; a fault that it throws finishes its call with a failure answer instead of
// reaching the server.
void invokeHandler(const WebHandler& handler, const std::shared_ptr<WebCallState>& call) {
  try {
    handler(WebCall(call));
  } catch (const std::exception& fault) {
    call->finish(failText(fault.what()));
  } catch (...) {
    call->finish(failText("unknown fault"));
  }
}

// One connection's HTTP exchange without the socket: bytes in, answers out. The driver reads
// when asked, writes what it is given, calls the handler when asked and closes at the end.
class Session {
 public:
  enum class Step { read, write, callHandler, close };

  explicit Session(const WebDispatch& dispatch) : dispatch_(dispatch) {}

  Step advance() {
    switch (phase_) {
      case Phase::request:
        return parse();
      case Phase::handler:
        return Step::callHandler;
      case Phase::answer:
      case Phase::interim:
        return Step::write;
      case Phase::closed:
        break;
    }
    return Step::close;
  }

  // Reading: where the next bytes go.
  net::mutable_buffer readSpace() {
    std::size_t want = headerLimit;
    if (parser_ && parser_->is_header_done()) {
      auto remaining = parser_->content_length_remaining();
      want = remaining ? std::clamp<std::size_t>(static_cast<std::size_t>(*remaining), 1024, 65536) : 16384;
    }
    return input_.prepare(want);
  }
  void received(std::size_t n) { input_.commit(n); }
  void receivedEnd() { ended_ = true; }
  // No request under way and nothing buffered.
  bool idle() const { return phase_ == Phase::request && !parser_ && input_.size() == 0; }
  void releaseInput() { input_.shrink_to_fit(); }

  // Writing.
  std::array<net::const_buffer, 2> output() const {
    if (phase_ == Phase::interim) return {net::buffer(continueLine), net::const_buffer()};
    return {net::buffer(headText_), net::buffer(bodyOut_.data(), bodyOut_.size())};
  }
  void written() {
    if (phase_ == Phase::interim) {
      phase_ = Phase::request;
      return;
    }
    parser_.reset();
    handler_ = nullptr;
    response_.clear();
    bodyOut_ = {};
    phase_ = closeAfter_ ? Phase::closed : Phase::request;
  }
  // Whether the peer may still be sending: then the close drains before it ends.
  bool peerStillSending() const { return !ended_; }

  // The handler of the route that took the request.
  const WebHandler& handler() const { return *handler_; }
  const WebRequest& request() const { return request_; }
  WebResponse& response() { return response_; }
  void handlerDone(WebResult result) {
    if (phase_ != Phase::handler) return;
    if (!result) applyFailure(response_, result.error());
    writeAnswer();
  }

 private:
  enum class Phase { request, handler, answer, interim, closed };

  static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

  Step parse() {
    for (;;) {
      if (!parser_) {
        if (input_.size() == 0) return ended_ ? Step::close : Step::read;
        parser_.emplace();
        parser_->header_limit(headerLimit);
        parser_->body_limit(bodyLimit);
        parser_->eager(false);
        headerBytes_ = 0;
        continueSent_ = false;
      }
      RequestParser& parser = *parser_;
      beast::error_code ec;

      if (!parser.is_header_done()) {
        // Only the first 4096 bytes of a request may hold its header section.
        auto data = input_.data();
        std::size_t n = std::min(data.size(), headerLimit - headerBytes_);
        std::size_t used = n == 0 ? 0 : parser.put(net::const_buffer(data.data(), n), ec);
        if (n == 0) ec = http::error::need_more;
        input_.consume(used);
        headerBytes_ += used;
        if (ec == http::error::need_more || (!ec && used == 0 && !parser.is_header_done())) {
          if (headerBytes_ + input_.size() >= headerLimit) return answerError(431);
          return ended_ ? Step::close : Step::read;
        }
        if (ec) return answerError(statusOf(ec));
        if (!parser.is_header_done()) continue;
        parser.eager(true);
      }

      if (!parser.is_done()) {
        if (input_.size() == 0) {
          if (ended_) return Step::close;
          // An HTTP/1.1 client may wait for this before it sends the body.
          if (!continueSent_ && parser.get().version() >= 11 &&
              equalsIgnoringCase(parser.get()[http::field::expect], "100-continue")) {
            continueSent_ = true;
            phase_ = Phase::interim;
            return Step::write;
          }
          return Step::read;
        }
        std::size_t used = parser.put(input_.data(), ec);
        input_.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0)) {
          if (input_.size() >= chunkLineLimit) return answerError(400);
          if (used == 0) return ended_ ? Step::close : Step::read;
          continue;
        }
        if (ec) return answerError(statusOf(ec));
        continue;
      }
      return dispatchRequest();
    }
  }

  static int statusOf(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 400;
  }

  // The answers to requests that can't be served; the connection closes after them, since
  // the rest of its bytes can't be trusted to start a request.
  Step answerError(int status) {
    parser_.reset();
    response_.clear();
    response_.setStatus(status);
    response_.staticBytes(reasonPhrase(status));
    headOnly_ = false;
    keepAlive_ = false;
    http10_ = false;
    return writeAnswer();
  }

  Step dispatchRequest() {
    auto& message = parser_->get();
    request_.method = message.method_string();
    request_.target = message.target();
    request_.body = message.body();
    request_.setHeaderSource(lookupField, static_cast<const http::fields*>(&message));
    headOnly_ = request_.method == "HEAD";
    keepAlive_ = message.keep_alive();
    http10_ = message.version() < 11;
    response_.clear();
    handler_ = dispatch_(request_, response_);
    if (handler_ != nullptr) {
      phase_ = Phase::handler;
      return Step::callHandler;
    }
    return writeAnswer();
  }

  Step writeAnswer() {
    const int status = response_.status();
    std::string& out = headText_;
    out.clear();
    char number[24];
    auto appendNumber = [&](std::uint64_t value) {
      auto end = std::to_chars(number, number + sizeof number, value).ptr;
      out.append(number, end);
    };
    auto appendHeader = [&](std::string_view name, std::string_view value) {
      out.append(name).append(": ");
      // A header value never breaks the header section.
      if (value.find_first_of("\r\n") == std::string_view::npos) {
        out.append(value);
      } else {
        for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      }
      out.append("\r\n");
    };

    out.append("HTTP/1.1 ");
    appendNumber(static_cast<std::uint64_t>(status));
    out.push_back(' ');
    out.append(reasonPhrase(status)).append("\r\n");
    appendHeader("Date", httpDate());
    std::string_view body = response_.body();
    if (response_.contentType().empty() && !body.empty()) {
      appendHeader("Content-Type", "text/plain; charset=utf-8");
    }
    response_.forEachHeader(appendHeader);
    const bool noBody = status < 200 || status == 204 || status == 304;
    if (!noBody) {
      out.append("Content-Length: ");
      appendNumber(body.size());
      out.append("\r\n");
    }
    closeAfter_ = !keepAlive_;
    if (closeAfter_) {
      out.append("Connection: close\r\n");
    } else if (http10_) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    bodyOut_ = headOnly_ || noBody ? std::string_view{} : body;
    phase_ = Phase::answer;
    return Step::write;
  }

  const WebDispatch& dispatch_;
  Phase phase_ = Phase::request;
  beast::flat_buffer input_;
  std::optional<RequestParser> parser_;
  std::size_t headerBytes_ = 0;
  bool ended_ = false;
  bool continueSent_ = false;

  WebRequest request_;
  WebResponse response_;
  const WebHandler* handler_ = nullptr;
  bool headOnly_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfter_ = false;
  std::string headText_;
  std::string_view bodyOut_;
};

// Threads for work that blocks (calls to the cloud service), started when first needed.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t maxThreads) : maxThreads_(maxThreads) {}
  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && threads_.size() < maxThreads_) threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

class WebServer::Impl {
 public:
  Impl(WebDispatch dispatch, WebServerOptions options);
  ~Impl();

  std::expected<void, std::string> listen();
  std::string run();
  void stop();
  void connectionClosed();
  std::uint16_t port() const {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

  const WebDispatch dispatch_;

 private:
  void accept();
  void stopAll();

  WebServerOptions options_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning_;
  tcp::acceptor acceptor_;
  net::steady_timer retryTimer_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  bool acceptWaiting_ = false;  // at the connection cap; only touched on context 0
  std::size_t nextContext_ = 0;
  std::string failure_;

 public:
  // Declared after the contexts: destroyed (and joined) first, since its jobs post to them.
  BlockingPool workers_{8};
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WebServer::Impl& server, net::io_context& context, Socket socket)
      : server_(server), context_(context), socket_(std::move(socket)), session_(server.dispatch_) {}
  ~Connection() { server_.connectionClosed(); }

  void start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    step();
  }

  // The end of a handler run; from the handler, from this connection's thread or another.
  void completeHandler(WebResult result) {
    if (context_.get_executor().running_in_this_thread()) {
      if (inHandler_) {
        syncResult_ = std::move(result);
        return;
      }
      if (peerGone_) return;  // closed already: nobody takes the answer
      stopWatchingPeer();
      session_.handlerDone(std::move(result));
      return step();
    }
    net::post(context_, [self = shared_from_this(), result = std::move(result)]() mutable {
      self->completeHandler(std::move(result));
    });
  }

  net::io_context& context() { return context_; }
  WebServer::Impl& server() { return server_; }
  Session& session() { return session_; }
  bool peerGone() const { return peerGone_.load(); }

 private:
  // Drives the session until it waits for the socket or for a handler.
  void step() {
    for (;;) {
      switch (session_.advance()) {
        case Session::Step::read:
          return read();
        case Session::Step::write:
          net::async_write(socket_, session_.output(),
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->closeNow();
                             self->session_.written();
                             self->step();
                           });
          return;
        case Session::Step::callHandler:
          if (!callHandler()) return watchPeer();
          continue;
        case Session::Step::close:
          return closeGracefully();
      }
    }
  }

  void read() {
    if (session_.idle()) {
      // Between requests: wait for bytes without holding a buffer, so that an idle
      // connection costs little memory.
      session_.releaseInput();
      socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->closeNow();
        self->readNow();
      });
      return;
    }
    socket_.async_read_some(session_.readSpace(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  void readNow() {
    beast::error_code ec;
    std::size_t n = socket_.read_some(session_.readSpace(), ec);
    if (ec == net::error::would_block) return read();
    onRead(ec, n);
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (ec == net::error::eof) {
      session_.receivedEnd();
    } else if (ec) {
      return closeNow();
    } else {
      session_.received(n);
    }
    step();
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
    watchingPeer_ = true;
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->watchingPeer_) return;
      self->watchingPeer_ = false;
      char probe;
      ssize_t n = ::recv(self->socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->peerLeft();
      if (n < 0) self->watchPeer();
    });
  }
  void stopWatchingPeer() {
    if (!watchingPeer_) return;
    watchingPeer_ = false;
    beast::error_code ec;
    socket_.cancel(ec);
  }
  void peerLeft() {
    peerGone_ = true;
    closeNow();
  }

  // After an answer that ends the connection: stop sending, then read and drop what the peer
  // still sends until it closes, so that it gets the answer rather than a reset.
  void closeGracefully() {
    if (!session_.peerStillSending()) return closeNow();
    beast::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return closeNow();
    drain_ = std::make_unique<std::array<char, 4096>>();
    drainMore();
  }
  void drainMore() {
    socket_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > drainLimit) return self->closeNow();
      self->drainMore();
    });
  }

  void closeNow() {
    beast::error_code ec;
    socket_.close(ec);
  }

  WebServer::Impl& server_;
  net::io_context& context_;
  Socket socket_;
  Session session_;
  bool inHandler_ = false;
  std::optional<WebResult> syncResult_;
  bool watchingPeer_ = false;
  std::atomic<bool> peerGone_{false};
  std::unique_ptr<std::array<char, 4096>> drain_;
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
    net::post(connection_->context(), [self = shared_from_this(), step = std::move(step)] {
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

bool isResourceShortage(const beast::error_code& ec) {
  int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

// Errors of one pending connection that accept() passes on; the listener itself is fine.
bool isTransientAcceptError(const beast::error_code& ec) {
  int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == EAGAIN || e == ENETDOWN ||
          e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
          e == ENETUNREACH || e == ETIMEDOUT);
}

}  // namespace

WebServer::Impl::Impl(WebDispatch dispatch, WebServerOptions options)
    : dispatch_(std::move(dispatch)),
      options_(options),
      contexts_([&] {
        unsigned threads = options.ioThreads;
        if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        std::vector<std::unique_ptr<net::io_context>> contexts;
        for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
        return contexts;
      }()),
      acceptor_(*contexts_[0]),
      retryTimer_(*contexts_[0]) {
  for (auto& context : contexts_) keepRunning_.push_back(net::make_work_guard(*context));
}

WebServer::Impl::~Impl() {
  stopping_ = true;
  stopAll();
  beast::error_code ec;
  acceptor_.close(ec);
}

std::expected<void, std::string> WebServer::Impl::listen() {
  std::string where = "listen tcp :" + std::to_string(options_.port) + ": ";
  tcp::endpoint endpoint(net::ip::address_v4::any(), options_.port);
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(where + "socket: " + lowerAscii(ec.message()));
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return std::unexpected(where + "bind: " + lowerAscii(ec.message()));
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(where + "listen: " + lowerAscii(ec.message()));
  return {};
}

std::string WebServer::Impl::run() {
  net::post(*contexts_[0], [this] { accept(); });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_[0]->run();
  for (std::thread& thread : threads) thread.join();
  return failure_;
}

void WebServer::Impl::stop() {
  net::post(*contexts_[0], [this] {
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    stopAll();
  });
}

void WebServer::Impl::stopAll() {
  for (auto& context : contexts_) context->stop();
}

void WebServer::Impl::accept() {
  if (stopping_) return;
  if (connections_.load() >= options_.maxConnections) {
    acceptWaiting_ = true;
    return;
  }
  net::io_context& target = *contexts_[nextContext_++ % contexts_.size()];
  acceptor_.async_accept(target, [this, &target](beast::error_code ec, Socket socket) {
    if (!ec) {
      connections_.fetch_add(1);
      auto connection = std::make_shared<Connection>(*this, target, std::move(socket));
      net::post(target, [connection] { connection->start(); });
      return accept();
    }
    if (stopping_) return;
    if (isResourceShortage(ec)) {
      // Out of descriptors or memory: the listener is fine, so try again shortly.
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    if (isTransientAcceptError(ec)) return accept();
    failure_ = "accept tcp 0.0.0.0:" + std::to_string(options_.port) + ": " + lowerAscii(ec.message());
    stopAll();
  });
}

void WebServer::Impl::connectionClosed() {
  if (connections_.fetch_sub(1) == options_.maxConnections && !stopping_) {
    net::post(*contexts_[0], [this] {
      if (acceptWaiting_) {
        acceptWaiting_ = false;
        accept();
      }
    });
  }
}

WebServer::WebServer(WebDispatch dispatch, WebServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(dispatch), options)) {}
WebServer::~WebServer() = default;
std::expected<void, std::string> WebServer::listen() { return impl_->listen(); }
std::uint16_t WebServer::port() const { return impl_->port(); }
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

std::string answerRawRequests(const WebDispatch& dispatch, std::string_view bytes, std::size_t piece) {
  Session session(dispatch);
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
