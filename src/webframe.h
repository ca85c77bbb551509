#pragma once
// The web server's frame without the sockets: requests and answers as the handlers see them,
// the route table, and the dispatch of a request through the stages and routes in order.
//
// Order of dispatch: the cross-origin stage, then the routes in the order of the table, then
// the dashboard-file stage; with no taker left, 405 (with "Allow") or 404 "Cannot GET /x".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedded.h"

namespace quarno {

// The nine methods that the server accepts, in the order of the "Allow" header.
inline constexpr std::string_view webMethodNames[] = {"GET",     "HEAD",    "POST",
                                                      "PUT",     "DELETE",  "CONNECT",
                                                      "OPTIONS", "TRACE",   "PATCH"};

// The reason phrase of a status, e.g. 413 => "Request Entity Too Large"; "" for unknown ones.
std::string_view reasonPhrase(int status);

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
};

// What a handler gets: the request, the answer it builds, and the ways to finish. A handler
// may finish before it returns or later from any thread; it must not touch the call after
// finishing. A call dropped without finish() ends with 500.
//
// A handler must never block its thread: the connection's thread serves other connections
// too. Wait for the device with sendrecvAsync and resume(); put calls that block (the
// cloud service) into runBlocking().
class WebCall {
 public:
  explicit WebCall(std::shared_ptr<WebCallState> state) : state_(std::move(state)) {}

  const WebRequest& request() const { return state_->request(); }
  WebResponse& response() const { return state_->response(); }
  void finish(WebResult result = {}) const { state_->finish(std::move(result)); }
  void resume(std::function<WebResult()> step) const { state_->resume(std::move(step)); }
  void runBlocking(std::function<WebResult()> work) const { state_->runBlocking(std::move(work)); }

 private:
  std::shared_ptr<WebCallState> state_;
};

using WebHandler = std::function<void(WebCall call)>;

// A handler that answers at once, on the connection's thread.
WebHandler answerNow(std::function<WebResult(const WebRequest&, WebResponse&)> answer);

// One route: a method ("GET" also takes HEAD), a path in lower case ("/cmd/:cmd": a
// ":name" element takes one non-empty element without "/"), and its handler.
struct WebRoute {
  std::string_view method;
  std::string path;
  WebHandler handler;
};

// The fixed set-up of a server: its routes in the order they are tried, and the dashboard
// file set (sorted by path, every path beginning with "web/build/").
struct WebRouter {
  std::vector<WebRoute> routes;
  std::span<const EmbeddedFile> files;
};

// Runs the stages and routes of `router` for `request`. Returns the handler of the route that
// took the request, with request.params filled in, or nullptr when `response` already holds
// the whole answer.
const WebHandler* dispatch(const WebRouter& router, WebRequest& request, WebResponse& response);

// The target without query string and fragment; an absolute target "http://host/x" gives
// "/x".
std::string_view pathOfTarget(std::string_view target);

// The matching form of a path: ASCII letters in lower case and, for paths longer than one
// character, trailing "/" removed. "/CMD/~I/" => "/cmd/~i"
std::string matchingPath(std::string_view path);

// The dashboard file that a request path names, looked up below "web/build" in `files`.
//   "/" => web/build/index.html   "/static/css" => forbidden (a directory without index.html)
//   "/a/../index.html", "/x//y" => notFound
struct FileLookup {
  enum Kind { notFound, forbidden, file } kind = notFound;
  std::string_view name;  // the file's last path element, for its content type
  std::string_view data;
};
FileLookup lookupFile(std::span<const EmbeddedFile> files, std::string_view requestPath);

// The content type for a file name by its extension (after the last "."), compared with
// letter case; "application/octet-stream" when the table lacks it, "" for a name without ".".
//   "main.js" => "application/javascript"   "main.js.map" => "application/octet-stream"
std::string_view contentTypeOfFile(std::string_view fileName);

// How many extensions the content-type table knows.
std::size_t contentTypeCount();

}  // namespace quarno
