#include "http/httpsession.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/answercount.h"
#include "http/httptables.h"
#include "text/ascii.h"
#include "text/blanks.h"

namespace quarno {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

using RequestParser = http::request_parser<http::string_body>;

constexpr std::size_t headerLimit = 4096;      // request line and headers together
constexpr std::uint64_t bodyLimit = 4194304;   // 4 MiB
constexpr std::size_t chunkLineLimit = 65536;  // unparsed bytes while a body wants more

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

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

}  // namespace

// What one request needs while it is under way: its bytes, its parser, the request and the
// answer. A connection holds one only between the first bytes of a request and its answer;
// afterwards the record goes back to a small pool of its thread, so an idle connection holds
// nothing but its socket and requests reuse the storage instead of allocating it anew.
struct Exchange {
  beast::flat_buffer input;
  std::optional<RequestParser> parser;
  std::size_t headerBytes = 0;
  bool continueSent = false;

  WebRequest request;
  WebResponse response;
  const WebHandler* handler = nullptr;
  bool headOnly = false;
  bool keepAlive = true;
  bool http10 = false;
  std::string headText;
  std::string_view bodyOut;
};

namespace {

class ExchangePool {
 public:
  std::unique_ptr<Exchange> take() {
    if (spare_.empty()) return std::make_unique<Exchange>();
    std::unique_ptr<Exchange> exchange = std::move(spare_.back());
    spare_.pop_back();
    return exchange;
  }
  // Only a record whose storage stayed small is kept; a large one (a big request body) goes.
  void give(std::unique_ptr<Exchange> exchange) {
    if (spare_.size() >= keep || exchange->input.capacity() > 16384 || exchange->headText.capacity() > 1024) {
      return;
    }
    exchange->input.clear();
    exchange->parser.reset();
    exchange->request.params.clear();
    exchange->response.clear();
    exchange->handler = nullptr;
    exchange->bodyOut = {};
    spare_.push_back(std::move(exchange));
  }
  void clear() { spare_.clear(); }

 private:
  static constexpr std::size_t keep = 16;
  std::vector<std::unique_ptr<Exchange>> spare_;
};

ExchangePool& exchangePool() {
  thread_local ExchangePool pool;
  return pool;
}

// Whether the body's framing is one that the parser reads as the client meant it. A request
// whose last transfer coding isn't "chunked" has no length that both ends agree on: read as
// having no body, its body would run as the next request. Every Transfer-Encoding field counts,
// as one list.
//   "chunked" => true   "gzip, chunked" => true   "identity", "chunked, gzip", "xchunked" => false
//   "chunked" and then "gzip" on a second line => false
bool lastCodingIsChunked(const http::fields& fields) {
  std::string_view last;
  bool any = false;
  auto [first, end] = fields.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != end; ++field) {
    any = true;
    std::string_view value(field->value().data(), field->value().size());
    auto comma = value.rfind(',');
    std::string_view coding = comma == std::string_view::npos ? value : value.substr(comma + 1);
    last = trimBlanks(coding);
  }
  return !any || equalsIgnoringCase(last, "chunked");
}

// Whether a field named `name` is folded over two or more lines (obs-fold: a line that begins
// with a blank continues the field before it) in `section`, a request's header section from
// its request line to the blank line. The parser joins such lines, so afterwards only the
// bytes tell.
//   "POST / HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\n", "content-length" => true
//   "POST / HTTP/1.1\r\nContent-Length: 5\r\nX: a\r\n b\r\n\r\n", "content-length" => false
bool foldedField(std::string_view section, std::string_view name) {
  bool inField = false;  // the line before belongs to a field named `name`
  auto lineEnd = section.find('\n');
  while (lineEnd != std::string_view::npos) {
    section.remove_prefix(lineEnd + 1);
    if (section.empty() || section.front() == '\r') return false;  // the blank line
    if (section.front() == ' ' || section.front() == '\t') {
      if (inField) return true;
    } else {
      auto colon = section.find(':');
      inField = colon != std::string_view::npos && equalsIgnoringCase(section.substr(0, colon), name);
    }
    lineEnd = section.find('\n');
  }
  return false;
}

// Whether the header section names the request's host as HTTP/1.1 requires: exactly one Host
// field. Without it, or with two, servers and proxies in front of them can disagree about
// which site the request is for. HTTP/1.0 requests may go without.
bool hostAsRequired(const http::request<http::string_body>& message) {
  return message.version() < 11 || message.count(http::field::host) == 1;
}

int statusOf(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Where a chunked body waits for a line (a chunk size, the end of a chunk, a trailer), a
// line feed without a carriage return before it can only be a malformed line: the parser
// would wait for ever for the line's end.
bool bareLineFeedFirst(const RequestParser& parser, const beast::flat_buffer& input) {
  if (!parser.chunked()) return false;
  std::string_view pending(static_cast<const char*>(input.data().data()), input.size());
  auto lineFeed = pending.find('\n');
  return lineFeed != std::string_view::npos && (lineFeed == 0 || pending[lineFeed - 1] != '\r');
}

}  // namespace

void dropSpareExchanges() { exchangePool().clear(); }

Session::Session(const WebDispatch& dispatch, BodyBudget& bodies) : dispatch_(dispatch), bodies_(bodies) {}

Session::~Session() { releaseBody(); }

net::mutable_buffer Session::readSpace() {
  Exchange& x = exchange();
  std::size_t want = headerLimit;
  if (x.parser && x.parser->is_header_done()) {
    auto remaining = x.parser->content_length_remaining();
    want = remaining ? std::clamp<std::size_t>(static_cast<std::size_t>(*remaining), 1024, 65536) : 16384;
  }
  return x.input.prepare(want);
}

void Session::received(std::size_t n) { exchange().input.commit(n); }

bool Session::idle() const {
  return phase_ == Phase::request && (!x_ || (!x_->parser && x_->input.size() == 0));
}

void Session::release() {
  if (x_ && idle()) exchangePool().give(std::move(x_));
}

std::array<net::const_buffer, 2> Session::output() const {
  if (phase_ == Phase::interim) return {net::buffer(continueLine), net::const_buffer()};
  return {net::buffer(x_->headText), net::buffer(x_->bodyOut.data(), x_->bodyOut.size())};
}

void Session::written() {
  if (phase_ == Phase::interim) {
    phase_ = Phase::request;
    return;
  }
  x_->parser.reset();
  releaseBody();
  x_->handler = nullptr;
  x_->response.clear();
  x_->bodyOut = {};
  phase_ = closeAfter_ ? Phase::closed : Phase::request;
}

const WebHandler& Session::handler() const { return *x_->handler; }
const WebRequest& Session::request() const { return x_->request; }
WebResponse& Session::response() { return x_->response; }

void Session::handlerDone(WebResult result) {
  if (phase_ != Phase::handler) return;
  if (!result) applyFailure(x_->response, result.error());
  writeAnswer();
}

Exchange& Session::exchange() {
  if (!x_) x_ = exchangePool().take();
  return *x_;
}

Session::Step Session::parse() {
  for (;;) {
    if (!x_ || (!x_->parser && x_->input.size() == 0)) return ended_ ? Step::close : Step::read;
    Exchange& x = *x_;
    if (!x.parser) {
      x.parser.emplace();
      x.parser->header_limit(headerLimit);
      x.parser->body_limit(bodyLimit);
      x.parser->eager(false);
      x.headerBytes = 0;
      x.continueSent = false;
    }
    RequestParser& parser = *x.parser;
    beast::flat_buffer& input = x.input;
    beast::error_code ec;

    if (!parser.is_header_done()) {
      // Only the first 4096 bytes of a request may hold its header section.
      auto data = input.data();
      std::size_t n = std::min(data.size(), headerLimit - x.headerBytes);
      std::size_t used = n == 0 ? 0 : parser.put(net::const_buffer(data.data(), n), ec);
      if (n == 0) ec = http::error::need_more;
      // A folded Content-Length is read as one by the parser, yet another reader may take it
      // differently: refused like the other doubtful framings. Its bytes go with consume().
      const bool foldedLength = !ec && parser.is_header_done() && parser.content_length() &&
                                foldedField({static_cast<const char*>(data.data()), used}, "content-length");
      input.consume(used);
      x.headerBytes += used;
      if (ec == http::error::need_more || (!ec && used == 0 && !parser.is_header_done())) {
        if (x.headerBytes + input.size() >= headerLimit) return answerError(431);
        return ended_ ? Step::close : Step::read;
      }
      if (ec) return answerError(statusOf(ec));
      if (!parser.is_header_done()) continue;
      if (foldedLength || !lastCodingIsChunked(parser.get()) || !hostAsRequired(parser.get())) {
        return answerError(400);
      }
      // A body of known length is held whole: its room is taken before the first byte.
      auto length = parser.content_length();
      if (length && *length <= bodyLimit && !holdBody(static_cast<std::size_t>(*length)))
        return answerError(503);
      parser.eager(true);
    }

    if (!parser.is_done()) {
      if (input.size() == 0) {
        if (ended_) return Step::close;
        // An HTTP/1.1 client may wait for this before it sends the body.
        if (!x.continueSent && parser.get().version() >= 11 &&
            equalsIgnoringCase(parser.get()[http::field::expect], "100-continue")) {
          x.continueSent = true;
          phase_ = Phase::interim;
          return Step::write;
        }
        return Step::read;
      }
      std::size_t used = parser.put(input.data(), ec);
      input.consume(used);
      const bool wantsMore = ec == http::error::need_more || (!ec && used == 0);
      if (ec && !wantsMore) return answerError(statusOf(ec));
      // A chunked body grows as it comes.
      if (!holdBody(parser.get().body().capacity())) return answerError(503);
      if (wantsMore) {
        if (input.size() >= chunkLineLimit || bareLineFeedFirst(parser, input)) return answerError(400);
        if (used == 0) return ended_ ? Step::close : Step::read;
      }
      continue;
    }
    return dispatchRequest();
  }
}

bool Session::holdBody(std::size_t bytes) {
  if (bytes <= bodyHeld_) return true;
  if (!bodies_.take(bytes - bodyHeld_)) return false;
  bodyHeld_ = bytes;
  return true;
}

void Session::releaseBody() {
  if (bodyHeld_ == 0) return;  // most requests: no write to the budget all threads share
  bodies_.giveBack(bodyHeld_);
  bodyHeld_ = 0;
}

Session::Step Session::answerError(int status) {
  Exchange& x = exchange();
  x.parser.reset();
  releaseBody();
  x.response.clear();
  x.response.setStatus(status);
  x.response.staticBytes(reasonPhrase(status));
  x.headOnly = false;
  x.keepAlive = false;
  x.http10 = false;
  return writeAnswer();
}

Session::Step Session::dispatchRequest() {
  Exchange& x = *x_;
  auto& message = x.parser->get();
  x.request.method = message.method_string();
  x.request.target = message.target();
  x.request.body = message.body();
  x.request.setHeaderSource(lookupField, static_cast<const http::fields*>(&message));
  x.headOnly = x.request.method == "HEAD";
  x.keepAlive = message.keep_alive();
  x.http10 = message.version() < 11;
  x.response.clear();
  x.handler = dispatch_(x.request, x.response);
  if (x.handler != nullptr) {
    phase_ = Phase::handler;
    return Step::callHandler;
  }
  return writeAnswer();
}

Session::Step Session::writeAnswer() {
  Exchange& x = *x_;
  WebResponse& response = x.response;
  const int status = response.status();
  std::string& out = x.headText;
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

  countAnswer(status);
  out.append("HTTP/1.1 ");
  appendNumber(static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status)).append("\r\n");
  appendHeader("Date", httpDate());
  std::string_view body = response.body();
  if (response.contentType().empty() && !body.empty()) {
    appendHeader("Content-Type", "text/plain; charset=utf-8");
  }
  response.forEachHeader(appendHeader);
  const bool noBody = status < 200 || status == 204 || status == 304;
  if (!noBody) {
    out.append("Content-Length: ");
    appendNumber(body.size());
    out.append("\r\n");
  }
  closeAfter_ = !x.keepAlive;
  if (closeAfter_) {
    out.append("Connection: close\r\n");
  } else if (x.http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  x.bodyOut = x.headOnly || noBody ? std::string_view{} : body;
  phase_ = Phase::answer;
  return Step::write;
}

}  // namespace quarno
