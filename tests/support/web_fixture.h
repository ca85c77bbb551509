/*
 * Takes a request from text to a checked answer, either in memory or over a socket. In memory,
 * get() builds the request, answerOne() sends it through answerRaw() to the shared router and
 * insists on a single answer, and expectAnswer() compares that with a table row. Over a socket,
 * RunningServer runs a router on a thread of its own for as long as the object lives. The shared
 * Fixture and its router are built on first use and kept until the program exits, so state in the
 * sampler or the device carries over from test to test.
 */
#pragma once
// The fixture of the in-process web tests: a dashboard file set and a route table whose
// handlers show what they received or fail in each way a handler can, raw requests through the
// server's socket-free path, a table form of expected answers, and a server on a free port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/webmetrics.h"
#include "base/embedded.h"
#include "device/serial.h"
#include "http/rawrequests.h"
#include "http/webcall.h"
#include "http/webframe.h"
#include "http/webserver.h"
#include "web_support.h"

namespace webtest {

using namespace quarno;
using namespace std::chrono_literals;

// A dashboard file set with the cases the lookup has to tell apart.
inline std::vector<EmbeddedFile> fixtureFiles() {
  // The icon's content needs its explicit length of 4: it starts with a null byte, where a plain
  // literal would end.
  std::vector<EmbeddedFile> files = {
      {"web/build/index.html", "<!doctype html><title>QUARNO</title>"},
      {"web/build/LICENSE", "plain text without extension"},
      {"web/build/empty", ""},
      {"web/build/site.webmanifest", "{\"name\":\"\"}"},
      {"web/build/favicon.ico", std::string_view("\0\0\1\0", 4)},
      {"web/build/static/css/main.1a2b.css", "body{margin:0}"},
      {"web/build/static/js/main.3c4d.js", "console.log(1);"},
      {"web/build/static/js/main.3c4d.js.map", "{\"version\":3}"},
      {"web/build/static/js/UPPER.JS", "x"},
      {"web/build/sub/index.html", "<p>sub</p>"},
      {"web/build/sub/deeper/file.txt", "deep"},
  };
  // Sorted by byte value, so capitals come first: web/build/LICENSE stands before web/build/empty.
  // Entries can therefore be added above in any order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Sets the text and returns a default WebResult, which is what the handlers here return when they
// don't fail.
inline WebResult answerText(WebResponse& response, std::string text) {
  response.text(std::move(text));
  return {};
}

// The routes of the server's table with handlers that show what they received, plus routes
// that fail in each way a handler can.
struct Fixture {
  std::vector<EmbeddedFile> files = fixtureFiles();
  MetricsSampler sampler;
  DeviceChannel device;  // served by the test that needs it

  // Builds a new table on each call. The /device handler keeps a pointer to this Fixture, so the
  // Fixture must stay in place and outlive the router.
  WebRouter router() {
    WebRouter router;
    router.files = files;
    router.routes.push_back({"GET", "/monitor", monitorHandler(sampler)});
    router.routes.push_back(
        {"GET", "/settings", answerNow([](const WebRequest& request, WebResponse& response) {
           // Repeats the method as the handler sees it, so a test can tell what reached this
           // route.
           return answerText(response, "settings " + std::string(request.method));
         })});
    router.routes.push_back(
        {"POST", "/settings", answerNow([](const WebRequest& request, WebResponse& response) {
           // Answers with the size of the body, not its content: 5 bytes give "stored 5".
           return answerText(response, "stored " + std::to_string(request.body.size()));
         })});
    router.routes.push_back(
        {"GET", "/cmd/:cmd", answerNow([](const WebRequest& request, WebResponse& response) {
           // Shows the path parameter as it reaches the handler, including the effect of any
           // decoding done before.
           return answerText(response, "cmd=" + std::string(request.param("cmd")));
         })});
    router.routes.push_back(
        {"GET", "/con/user", answerNow([](const WebRequest& request, WebResponse& response) {
           return answerText(response, "id=" + std::string(request.header("ID")));
         })});
    router.routes.push_back({"POST", "/con/create", answerNow([](const WebRequest&, WebResponse& response) {
                               return answerText(response, "created");
                             })});
    router.routes.push_back({"GET", "/uptime", answerNow([](const WebRequest&, WebResponse& response) {
                               return answerText(response, "7");
                             })});
    router.routes.push_back(
        {"GET", "/fail/status", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
           // The text and the type are set before the failure, so a test can see what becomes of a
           // partly built response.
           response.text("partial");
           response.setContentType("application/json");
           return failStatus(402);
         })});
    router.routes.push_back({"GET", "/fail/text", answerNow([](const WebRequest&, WebResponse&) -> WebResult {
                               return failText("broken");
                             })});
    // Throws in the handler itself, before anything is set on the response.
    router.routes.push_back({"GET", "/throw", [](WebCall) { throw std::runtime_error("thrown"); }});
    // Returns without answering or keeping the call, unlike /empty, which sets an empty text on
    // purpose.
    router.routes.push_back({"GET", "/drop", [](WebCall) {}});
    router.routes.push_back({"GET", "/blocking", [](WebCall call) {
                               // The lambda holds its own copy of call, so the call outlives the
                               // handler that started the work.
                               call.runBlocking([call]() -> WebResult {
                                 std::this_thread::sleep_for(10ms);
                                 call.response().text("blocked");
                                 return {};
                               });
                             }});
    // Work on a worker thread that leaves the call open, then a wait that finishes it.
    router.routes.push_back({"GET", "/offload", [](WebCall call) {
                               call.offload([call] {
                                 // The detached thread needs a copy of call too: both the handler
                                 // and the offloaded work may have returned by the time it resumes
                                 // the call.
                                 std::thread([call] {
                                   call.resume([call]() -> WebResult {
                                     call.response().text("offloaded");
                                     return {};
                                   });
                                 }).detach();
                               });
                             }});
    router.routes.push_back({"GET", "/offload/throw", [](WebCall call) {
                               // Here the exception leaves the offloaded work, not the handler as
                               // in /throw.
                               call.offload([] { throw std::runtime_error("thrown off"); });
                             }});
    // The work ends without resuming the call, so the call is dropped after the handler has passed
    // it on.
    router.routes.push_back({"GET", "/offload/drop", [](WebCall call) { call.offload([] {}); }});
    router.routes.push_back({"GET", "/device", [this](WebCall call) {
                               // The way a device command waits: the reply comes on the device
                               // link's task and is resumed on the connection.
                               device.send({"~I", [call](std::string reply) {
                                              // reply is copied into the inner lambda because the
                                              // parameter is gone once this callback returns,
                                              // while the resumed work may run later.
                                              call.resume([call, reply]() -> WebResult {
                                                call.response().text(reply);
                                                return {};
                                              });
                                            }});
                             }});
    router.routes.push_back(
        {"GET", "/json", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
           response.json("{\"a\":1}");
           return {};
         })});
    router.routes.push_back({"GET", "/empty", answerNow([](const WebRequest&, WebResponse& response) {
                               return answerText(response, "");
                             })});
    router.routes.push_back(
        {"GET", "/inject", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
           // Written out unchanged, this value would end its line and start a second header named
           // Injected. A test can check how the answer treats it.
           response.setHeader("X-Test", "a\r\nInjected: 1");
           return answerText(response, "x");
         })});
    return router;
  }
};

inline Fixture& fixture() {
  // As the function is inline, all source files of a test binary share this one object.
  static Fixture shared;
  return shared;
}

inline const WebRouter& fixtureRouter() {
  // fixture() is complete before this router is, so at exit the router is destroyed first and its
  // handlers don't outlast the Fixture they point to.
  static WebRouter router = fixture().router();
  return router;
}

// The bytes the server sends for `bytes` received on one connection, dispatched by `router`.
inline std::string answerRaw(const WebRouter& router, std::string_view bytes, std::size_t piece = 0) {
  return answerRawRequests(dispatcher(router), bytes, piece);
}
inline std::string answerRaw(std::string_view bytes, std::size_t piece = 0) {
  return answerRaw(fixtureRouter(), bytes, piece);
}

// The one answer to a request received on its own connection.
inline Answer answerOne(std::string_view request, bool head = false) {
  std::vector<Answer> answers = parseAnswers(answerRaw(request), head);
  // Throws because the ASSERT macros of GoogleTest work just in functions that return void. No
  // answer at all and a second, unexpected one both end up here.
  if (answers.size() != 1)
    throw std::runtime_error("expected one answer, got " + std::to_string(answers.size()));
  return answers[0];
}

// get("/uptime") gives "GET /uptime HTTP/1.1\r\nHost: localhost\r\n\r\n". Each line in headers
// must bring its own \r\n, since the blank line follows directly. A body can be appended to the
// result if headers announces its length.
inline std::string get(std::string_view target, std::string_view method = "GET",
                       std::string_view headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(headers) + "\r\n";
}

using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
constexpr std::nullopt_t absent = std::nullopt;

// One row of a table of requests and expected answers. Headers not listed aren't compared with the
// row, and a body of nullopt isn't checked, whereas "" demands an empty one.
struct DispatchCase {
  std::string request;
  std::string statusLine;
  Headers headers;  // nullopt: the header must be missing
  std::optional<std::string> body;
};

inline void expectAnswer(const Answer& answer, const DispatchCase& c) {
  // Names the request in each failure message below, cut to 120 characters, so that the failing
  // row of a table can be found.
  SCOPED_TRACE(c.request.substr(0, 120));
  EXPECT_EQ(answer.statusLine, c.statusLine);
  // A missing header equals a value of nullopt, so this one comparison covers both wanted and
  // forbidden headers.
  for (const auto& [name, value] : c.headers) EXPECT_EQ(answer.header(name), value) << name;
  if (c.body) {
    EXPECT_EQ(answer.body, *c.body);
  }
  // Never on any answer.
  for (const char* name : {"Server", "ETag", "Last-Modified", "Cache-Control", "Content-Encoding"}) {
    EXPECT_EQ(answer.header(name), absent) << name;
  }
  // ASSERT leaves the function on failure, so the dereferences below aren't reached without a
  // Date.
  ASSERT_TRUE(answer.header("Date").has_value());
  // regex_match must cover the whole value. It checks the form alone, not that the weekday fits
  // the date or that the time is current.
  EXPECT_TRUE(std::regex_match(
      *answer.header("Date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << *answer.header("Date");
}

inline const std::string cors = "*";
inline const std::string text = "text/plain; charset=utf-8";

// ---- A server on a free port, with real sockets.

class RunningServer {
 public:
  // The default port of 0 lets the system pick a free one, which port() then tells.
  explicit RunningServer(const WebRouter& router, WebServerOptions options = {.port = 0})
      : server_(dispatcher(router), options) {
    // Listens before the thread starts: a client can connect as soon as the constructor returns,
    // and a failure throws while there is no thread to join yet.
    if (auto listening = server_.listen(); !listening) throw std::runtime_error(listening.error());
    // Started in the constructor's body, when failure_ exists as well, although it is declared
    // after thread_.
    thread_ = std::thread([this] { failure_ = server_.run(); });
  }
  ~RunningServer() {
    // Must come before the join, which waits for run() to return. Joining here also ends the
    // thread's use of server_ and failure_ before they are destroyed.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  std::size_t heldSockets() const { return server_.heldSockets(); }

 private:
  WebServer server_;
  std::thread thread_;
  std::string failure_;
};

}  // namespace webtest
