#pragma once
// One connection's HTTP exchange without the socket, and what it needs: bytes in, answers out.
// The driver (a connection on its loop, or answerRawRequests of rawrequests.h) reads when
// asked, writes what it is given, calls the handler when asked and closes at the end. Behind it
// is Beast's parser, the request limits, the per-request record and its pool, and the Date
// header: httpsession.cpp is the only file that includes Beast, since it is expensive to
// compile.

#include <boost/asio/buffer.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/webcall.h"

namespace quarno {

// The bytes of request bodies that all connections together may hold in memory, unless told
// otherwise.
inline constexpr std::size_t defaultBodyBudget = 64 * 1024 * 1024;

// The bytes of request bodies that all connections together hold in memory, against a limit.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` more; false (and nothing taken) when that would go beyond the limit.
  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void giveBack(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Gives the spare request records of the calling thread's pool back to the allocator.
void dropSpareExchanges();

// What one request needs while it is under way (httpsession.cpp).
struct Exchange;

class Session {
 public:
  enum class Step { read, write, callHandler, close };

  Session(const WebDispatch& dispatch, BodyBudget& bodies);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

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
  boost::asio::mutable_buffer readSpace();
  void received(std::size_t n);
  void receivedEnd() { ended_ = true; }
  // No request under way and nothing buffered.
  bool idle() const;
  // Between requests: gives the request's storage back to the thread's pool.
  void release();

  // Writing.
  std::array<boost::asio::const_buffer, 2> output() const;
  void written();
  // Whether the peer may still be sending: then the close drains before it ends.
  bool peerStillSending() const { return !ended_; }

  // The handler of the route that took the request.
  const WebHandler& handler() const;
  const WebRequest& request() const;
  WebResponse& response();
  void handlerDone(WebResult result);

 private:
  enum class Phase { request, handler, answer, interim, closed };

  Exchange& exchange();
  Step parse();
  // Holds room for `bytes` of this request's body in the budget of all connections; false
  // when the budget can't spare it.
  bool holdBody(std::size_t bytes);
  void releaseBody();
  // The answers to requests that can't be served; the connection closes after them, since
  // the rest of its bytes can't be trusted to start a request.
  Step answerError(int status);
  Step dispatchRequest();
  Step writeAnswer();

  const WebDispatch& dispatch_;
  BodyBudget& bodies_;
  std::size_t bodyHeld_ = 0;  // of bodies_, for the request under way
  Phase phase_ = Phase::request;
  bool ended_ = false;
  bool closeAfter_ = false;
  std::unique_ptr<Exchange> x_;
};

}  // namespace quarno
