/*
 * Plays one connection from a string: a loop asks the session for its next step and carries it
 * out, feeding input, collecting output or running a handler. A handler's result travels from
 * RawCall through the shared RawOutcome back to the session, and the loop stands still until it is
 * there. Work handed to the call runs inline, so a second thread comes in only when the handler
 * brings one.
 */
#include "http/rawrequests.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "http/httpsession.h"

namespace quarno {
namespace {

// The result of a handler run, handed over to the driver, who waits for it.
struct RawOutcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<WebResult> result;

  WebResult wait() {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a result delivered before the wait began, as by
    // a handler that answers at once, is not missed.
    done.wait(lock, [this] { return result.has_value(); });
    return *result;
  }
};

// The handler's side of a run without a connection: work for the handler runs at once, on the
// calling thread.
class RawCall final : public HandlerCall {
 public:
  RawCall(Session& session, std::shared_ptr<RawOutcome> outcome)
      : session_(session), outcome_(std::move(outcome)) {}
  // Runs here, not in the base destructor, because deliver() needs this class and its members
  // still whole.
  ~RawCall() override { finishUnanswered(); }

  const WebRequest& request() const override { return session_.request(); }
  WebResponse& response() override { return session_.response(); }
  void resume(std::function<WebResult()> step) override { settle(step); }
  void runBlocking(std::function<WebResult()> work) override { settle(work); }
  bool peerGone() const override { return false; }
  void offload(std::function<void()> work) override { runOffloaded(work); }

 private:
  void deliver(WebResult result) override {
    std::lock_guard lock(outcome_->mutex);
    outcome_->result = std::move(result);
    outcome_->done.notify_all();
  }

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
        boost::asio::mutable_buffer space = session.readSpace();
        // Ten bytes in pieces of 4 go in as 4, 4 and 2, or smaller when the session has less
        // space.
        std::size_t n = std::min({space.size(), piece, bytes.size() - offset});
        std::memcpy(space.data(), bytes.data() + offset, n);
        session.received(n);
        offset += n;
        break;
      }
      case Session::Step::write:
        for (boost::asio::const_buffer part : session.output()) {
          out.append(static_cast<const char*>(part.data()), part.size());
        }
        session.written();
        break;
      case Session::Step::callHandler: {
        auto outcome = std::make_shared<RawOutcome>();
        auto call = std::make_shared<RawCall>(session, outcome);
        invokeHandler(session.handler(), call);
        // Must come before the wait: while this reference lives, a call the handler dropped is not
        // destroyed, and its failure would never be delivered.
        call.reset();  // dropped unfinished: "the handler gave no answer"
        session.handlerDone(outcome->wait());
        break;
      }
      case Session::Step::close:
        return out;
    }
  }
}

}  // namespace quarno
