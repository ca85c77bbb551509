/*
 * Builds a handler's answer and reduces a handler run to one result, whether the handler succeeds,
 * fails or throws. The answer keeps its strings from request to request: headers past headerCount_
 * are old slots waiting for reuse, and the body is either owned or a view of static data. Thrown
 * faults become failures, finish() lets the first result through to the driver's deliver(), and
 * applyFailure() writes a failure as an answer.
 */
#include "http/webcall.h"

#include <algorithm>
#include <exception>

#include "http/httptables.h"
#include "text/ascii.h"
#include "text/blanks.h"

namespace quarno {

std::string_view WebRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

void WebResponse::text(std::string body) {
  ownedBody_ = std::move(body);
  isStatic_ = false;
}

// Sets the status to 200, so a handler that wants another one must set it after this call.
void WebResponse::json(std::string jsonText) {
  text(std::move(jsonText));
  setContentType("application/json");
  status_ = 200;
}

void WebResponse::staticBytes(std::string_view body) {
  ownedBody_.clear();
  staticBody_ = body;
  isStatic_ = true;
}

void WebResponse::sendStatus(int status) {
  status_ = status;
  if (body().empty()) staticBytes(reasonPhrase(status));
}

void WebResponse::setContentType(std::string_view type) {
  if (type.empty()) {
    removeHeader("Content-Type");
  } else {
    setHeader("Content-Type", type);
  }
}

void WebResponse::setHeader(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (equalsIgnoringCase(headers_[i].first, name)) {
      headers_[i].second.assign(value);
      return;
    }
  }
  // Reuse a slot of an earlier answer, keeping its storage.
  if (headerCount_ == headers_.size()) headers_.emplace_back();
  headers_[headerCount_].first.assign(name);
  headers_[headerCount_].second.assign(value);
  ++headerCount_;
}

void WebResponse::removeHeader(std::string_view name) {
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (equalsIgnoringCase(headers_[i].first, name)) {
      // Moves the removed header just past the live ones, keeping the others in order and its
      // strings for reuse: A, B, C without A becomes B, C, A with a count of 2.
      std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(i),
                  headers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  headers_.begin() + static_cast<std::ptrdiff_t>(headerCount_));
      --headerCount_;
      return;
    }
  }
}

std::string_view WebResponse::header(std::string_view name) const {
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (equalsIgnoringCase(headers_[i].first, name)) return headers_[i].second;
  }
  return {};
}

void WebResponse::addVary(std::string_view name) {
  std::string_view vary = header("Vary");
  if (vary.empty()) {
    setHeader("Vary", name);
    return;
  }
  // Already listed?
  for (std::size_t start = 0; start <= vary.size();) {
    std::size_t end = std::min(vary.find(',', start), vary.size());
    // The list is ours, joined with ", ".
    std::string_view item = trimBlanks(vary.substr(start, end - start), " ");
    if (equalsIgnoringCase(item, name)) return;
    // For "A, B" the start goes from 0 to 2 to 5, which is past the size of 4 and ends the loop.
    start = end + 1;
  }
  std::string joined(vary);
  joined.append(", ").append(name);
  setHeader("Vary", joined);
}

void WebResponse::clear() {
  status_ = 200;
  // Don't keep the storage of a large answer alive on an idle connection.
  if (ownedBody_.capacity() > 16384) {
    std::string().swap(ownedBody_);
  } else {
    ownedBody_.clear();
  }
  isStatic_ = false;
  staticBody_ = {};
  headerCount_ = 0;
}

// Status 404 gives 404 with "Not Found", status 0 with "disk full" gives 500 with that text, and
// 700 gives 500 with its phrase. The body is emptied first, since sendStatus() fills in the phrase
// only then. Headers other than the content type stay as the handler set them.
void applyFailure(WebResponse& response, const WebFailure& failure) {
  response.setContentType({});
  response.text({});
  if (failure.status >= 100 && failure.status <= 599) {
    response.sendStatus(failure.status);
  } else {
    response.setStatus(500);
    if (failure.status == 0 && !failure.text.empty()) {
      response.text(failure.text);
    } else {
      response.sendStatus(500);
    }
  }
}

WebHandler answerNow(std::function<WebResult(const WebRequest&, WebResponse&)> answer) {
  return [answer = std::move(answer)](WebCall call) { call.finish(answer(call.request(), call.response())); };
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

void invokeHandler(const WebHandler& handler, const std::shared_ptr<WebCallState>& call) {
  try {
    handler(WebCall(call));
  } catch (const std::exception& fault) {
    // Has no effect when the handler finished before it threw.
    call->finish(failText(fault.what()));
  } catch (...) {
    call->finish(failText("unknown fault"));
  }
}

void HandlerCall::finish(WebResult result) {
  // The exchange is one atomic step, so of two threads finishing together only one sees false and
  // delivers.
  if (finished_.exchange(true)) return;
  deliver(std::move(result));
}

void HandlerCall::runOffloaded(const std::function<void()>& work) {
  if (finished()) return;
  WebResult outcome = guarded([&work]() -> WebResult {
    work();
    // Success here means only that nothing was thrown; the call stays open for the work to finish.
    return {};
  });
  if (!outcome) finish(std::move(outcome));
}

}  // namespace quarno
