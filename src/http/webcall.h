#pragma once
// What a web handler sees: the request, the answer it builds, its result, and the call through
// which it finishes, now or later from another thread.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarno {

// One request as received. Texts point into the server's buffers and stay valid while the
// request's handler runs.
class WebRequest {
 public:
  std::string_view method;  // exactly as sent, one of the nine
  std::string_view target;  // as sent: "/cmd/%7EG?x=1"
  std::string_view path;    // the target without query and fragment: "/cmd/%7EG"
  std::string_view body;

  // The value of the first header of that name (compared without letter case), or "".
  std::string_view header(std::string_view name) const {
    return headerLookup_ ? headerLookup_(headerSource_, name) : std::string_view{};
  }
  // A path parameter by name, as sent ("cmd" of "/cmd/:cmd"), or "".
  std::string_view param(std::string_view name) const;

  // For the server: where header() looks.
  using HeaderLookup = std::string_view (*)(const void* source, std::string_view name);
  void setHeaderSource(HeaderLookup lookup, const void* source) {
    headerLookup_ = lookup;
    headerSource_ = source;
  }
  // For the dispatch: the path parameters cut out of the path.
  std::vector<std::pair<std::string_view, std::string_view>> params;

 private:
  HeaderLookup headerLookup_ = nullptr;
  const void* headerSource_ = nullptr;
};

// The answer being built. Reused from request to request on a connection.
class WebResponse {
 public:
  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }

  // Text answer: the body; the status stays as it is; no content type of its own.
  void text(std::string body);
  // JSON answer: an already written JSON text, "application/json", status 200.
  void json(std::string jsonText);
  // Bytes answer: the body exactly as given.
  void bytes(std::string body) { text(std::move(body)); }
  // Static bytes (compiled-in data that lives for the whole run), sent without a copy.
  void staticBytes(std::string_view body);
  // Status answer: the status, and its reason phrase as body when the body is still empty.
  void sendStatus(int status);

  std::string_view body() const { return isStatic_ ? staticBody_ : std::string_view(ownedBody_); }
  // The content type of its own, or "" (then a non-empty body goes out as text/plain).
  std::string_view contentType() const { return header("Content-Type"); }
  void setContentType(std::string_view type);

  // Headers other than Date, Content-Length and Connection, which the server writes itself.
  void setHeader(std::string_view name, std::string_view value);  // replaces one of that name
  void removeHeader(std::string_view name);
  std::string_view header(std::string_view name) const;  // "" when absent
  // Appends ", name" to "Vary" unless it already lists the name.
  void addVary(std::string_view name);

  // Every header in the order set, for the server to write.
  template <typename Visit>
  void forEachHeader(Visit visit) const {
    for (std::size_t i = 0; i < headerCount_; ++i) visit(headers_[i].first, headers_[i].second);
  }

  // Back to a fresh 200 answer without headers or body; keeps the storage for reuse.
  void clear();

 private:
  int status_ = 200;
  std::string ownedBody_;
  bool isStatic_ = false;
  std::string_view staticBody_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t headerCount_ = 0;
};

// A handler's failure: an HTTP status of its own (answered with its reason phrase), or, with
// status 0, any other failure, answered 500 with the text as body.
struct WebFailure {
  int status = 0;
  std::string text;
};
using WebResult = std::expected<void, WebFailure>;

inline std::unexpected<WebFailure> failStatus(int status) { return std::unexpected(WebFailure{status, {}}); }
inline std::unexpected<WebFailure> failText(std::string text) {
  return std::unexpected(WebFailure{0, std::move(text)});
}

// Turns a failure into its answer: "that status, its reason phrase" or "500, the text".
void applyFailure(WebResponse& response, const WebFailure& failure);

// The server's side of one handler run (implemented by the server).
class WebCallState {
 public:
  virtual ~WebCallState() = default;
  virtual const WebRequest& request() const = 0;
  virtual WebResponse& response() = 0;
  // Ends the run; only the first call counts. Any thread.
  virtual void finish(WebResult result) = 0;
  // Runs `step` on the connection's own thread, guarded against faults, then finishes.
  virtual void resume(std::function<WebResult()> step) = 0;
  // Runs `work` on a worker thread, guarded against faults, then finishes.
  virtual void runBlocking(std::function<WebResult()> work) = 0;
  // Whether the client has closed its connection while the handler runs: nobody can take the
  // answer any more. Any thread.
  virtual bool peerGone() const = 0;
  // Runs `work` on a worker thread, guarded against faults, and leaves the call open: `work`
  // finishes it, or starts a wait that does.
  virtual void offload(std::function<void()> work) = 0;
};

// What a handler gets: the request, the answer it builds, and the ways to finish. A handler
// may finish before it returns or later from any thread; it must not touch the call after
// finishing. A call dropped without finish() ends with 500.
//
// A handler must never block its thread: the connection's thread serves other connections
// too. Wait for the device with sendrecvAsync, and for the cloud service with its async calls,
// then resume(); put work that blocks (file access) into runBlocking(), or into offload() when
// a wait follows it.
class WebCall {
 public:
  explicit WebCall(std::shared_ptr<WebCallState> state) : state_(std::move(state)) {}

  const WebRequest& request() const { return state_->request(); }
  WebResponse& response() const { return state_->response(); }
  void finish(WebResult result = {}) const { state_->finish(std::move(result)); }
  void resume(std::function<WebResult()> step) const { state_->resume(std::move(step)); }
  void runBlocking(std::function<WebResult()> work) const { state_->runBlocking(std::move(work)); }
  // The client has closed its connection: work done for it now is wasted.
  bool peerGone() const { return state_->peerGone(); }
  void offload(std::function<void()> work) const { state_->offload(std::move(work)); }

 private:
  std::shared_ptr<WebCallState> state_;
};

using WebHandler = std::function<void(WebCall call)>;

// A handler that answers at once, on the connection's thread.
WebHandler answerNow(std::function<WebResult(const WebRequest&, WebResponse&)> answer);

// ---- The transport's side: what it runs for each parsed request, and how.

// What the server asks of each parsed request: the handler to run (which must live as long
// as the server), or nullptr when `response` already holds the whole answer.
using WebDispatch = std::function<const WebHandler*(WebRequest& request, WebResponse& response)>;

// Runs `step`; a fault that it throws becomes a failure with the fault's text (500).
WebResult guarded(const std::function<WebResult()>& step);

// Runs a handler; a fault that it throws finishes its call with a failure answer instead of
// reaching the server.
void invokeHandler(const WebHandler& handler, const std::shared_ptr<WebCallState>& call);

// What every driver's call state shares: only the first finish counts, a fault in work run for
// the handler becomes its answer, and a call dropped unfinished answers "the handler gave no
// answer". A driver says where the result goes (deliver) and where work runs (resume,
// runBlocking, offload), and calls finishUnanswered() from its destructor.
class HandlerCall : public WebCallState {
 public:
  void finish(WebResult result) final;

 protected:
  // Takes the result of the run, once; from any thread.
  virtual void deliver(WebResult result) = 0;

  bool finished() const { return finished_.load(); }
  // Runs `step` guarded and finishes with its result, unless the call has finished already.
  void settle(const std::function<WebResult()>& step) {
    if (!finished()) finish(guarded(step));
  }
  // Runs offloaded work guarded, unless the call has finished already; a fault finishes the
  // call, otherwise the work finishes it.
  void runOffloaded(const std::function<void()>& work);
  // For the destructor of a driver's call state.
  void finishUnanswered() {
    if (!finished()) finish(failText("the handler gave no answer"));
  }

 private:
  std::atomic<bool> finished_{false};
};

}  // namespace quarno
