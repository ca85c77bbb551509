// The web server in-process: file lookups and content types, the dispatch of raw requests
// through the parser, the limits and the answer writer, and real sockets against a server on
// a free port.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "embedded.h"
#include "models.h"
#include "serial.h"
#include "web_support.h"
#include "webapi.h"
#include "webframe.h"
#include "webmetrics.h"
#include "webserver.h"

using namespace quarno;
using webtest::Answer;
using webtest::Client;
using webtest::parseAnswers;
using namespace std::chrono_literals;

namespace {

// A dashboard file set with the cases the lookup has to tell apart.
std::vector<EmbeddedFile> fixtureFiles() {
  // Covers an extensionless name, an empty file, an upper-case extension, a directory with its own
  // index.html (sub) and directories without one (static, static/css, sub/deeper). The icon's
  // bytes need the explicit length 4: taken as a C string they would end at the first NUL and come
  // out empty.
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
  // The table above is grouped by theme, so it is put in path order here and entries can be added
  // anywhere. The comparison goes by byte value, which places web/build/LICENSE before
  // web/build/empty.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Shared ending of the handlers that succeed: it sets the body and returns the default WebResult,
// which stands for success. Handlers that fail return failStatus or failText instead.
WebResult answerText(WebResponse& response, std::string text) {
  response.text(std::move(text));
  return {};
}

// The routes of the server's table with handlers that show what they received, plus routes
// that fail in each way a handler can.
struct Fixture {
  std::vector<EmbeddedFile> files = fixtureFiles();
  MetricsSampler sampler;
  DeviceChannel device;  // served by the test that needs it

  // Builds a fresh table on each call. The /device handler captures this, so the Fixture has to
  // outlive each router made from it and each copy of that router; fixture() ensures that with a
  // static object. GET and POST on /settings are separate entries, which is why a DELETE there is
  // answered with "GET, HEAD, POST" in Allow.
  WebRouter router() {
    WebRouter router;
    router.files = files;
    router.routes.push_back({"GET", "/monitor", monitorHandler(sampler)});
    // Echoes the method so that a HEAD request served by this GET route can be told apart: its
    // body would be "settings HEAD", 13 bytes, against 12 for "settings GET".
    router.routes.push_back({"GET", "/settings", answerNow([](const WebRequest& request, WebResponse& response) {
                               return answerText(response, "settings " + std::string(request.method));
                             })});
    // Reports the number of body bytes and not the body, so the 4 MiB cases can be checked with a
    // short string.
    router.routes.push_back({"POST", "/settings", answerNow([](const WebRequest& request, WebResponse& response) {
                               return answerText(response, "stored " + std::to_string(request.body.size()));
                             })});
    // Echoes the parameter as the router hands it over. The tests use this to show that it is
    // neither decoded nor lower-cased: /cmd/%7EG gives "cmd=%7EG" and /CMD/~I/ gives "cmd=~I".
    router.routes.push_back({"GET", "/cmd/:cmd", answerNow([](const WebRequest& request, WebResponse& response) {
                               return answerText(response, "cmd=" + std::string(request.param("cmd")));
                             })});
    // Shows how headers are looked up: with "ID: abc" followed by "id: second" the first one wins,
    // and a missing header reads as empty text, giving "id=".
    router.routes.push_back({"GET", "/con/user", answerNow([](const WebRequest& request, WebResponse& response) {
                               return answerText(response, "id=" + std::string(request.header("ID")));
                             })});
    // The one path with a POST route and no GET route, so a GET on it must give 405 with "POST"
    // alone in Allow, without HEAD.
    router.routes.push_back({"POST", "/con/create", answerNow([](const WebRequest&, WebResponse& response) {
                               return answerText(response, "created");
                             })});
    router.routes.push_back({"GET", "/uptime", answerNow([](const WebRequest&, WebResponse& response) {
                               return answerText(response, "7");
                             })});
    // Fills in a body and a JSON type before it fails. The 402 case then proves that the failure
    // replaces both: the client gets "Payment Required" as plain text and nothing of "partial".
    router.routes.push_back({"GET", "/fail/status", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
                               response.text("partial");
                               response.setContentType("application/json");
                               return failStatus(402);
                             })});
    router.routes.push_back({"GET", "/fail/text", answerNow([](const WebRequest&, WebResponse&) -> WebResult {
                               return failText("broken");
                             })});
    // Takes the WebCall itself, without the answerNow wrapper, and lets an exception escape. The
    // frame has to catch it and answer 500 with the exception's text, here "thrown".
    router.routes.push_back({"GET", "/throw", [](WebCall) { throw std::runtime_error("thrown"); }});
    // Returns without answering and without keeping a copy of the call. The request must still be
    // answered, with 500 and "the handler gave no answer", or the connection would wait forever.
    router.routes.push_back({"GET", "/drop", [](WebCall) {}});
    // The inner lambda holds its own copy of the call, so the call stays usable after this
    // handler's parameter is gone. The sleep delays the answer, which lets the pipelining test see
    // whether quicker requests behind it overtake it.
    router.routes.push_back({"GET", "/blocking", [](WebCall call) {
                               call.runBlocking([call]() -> WebResult {
                                 std::this_thread::sleep_for(10ms);
                                 call.response().text("blocked");
                                 return {};
                               });
                             }});
    router.routes.push_back({"GET", "/device", [this](WebCall call) {
                               // The way a device command waits: the reply comes on the device
                               // link's task and is resumed on the connection.
                               device.send({"~I", [call](std::string reply) {
                                              // The reply is captured by copy because this
                                              // callback's parameter ends when the callback
                                              // returns, which may be before the resumed function
                                              // runs. The response is touched inside that function
                                              // and not here, on the device link's side.
                                              call.resume([call, reply]() -> WebResult {
                                                call.response().text(reply);
                                                return {};
                                              });
                                            }});
                             }});
    router.routes.push_back({"GET", "/json", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
                               response.json("{\"a\":1}");
                               return {};
                             })});
    router.routes.push_back({"GET", "/empty", answerNow([](const WebRequest&, WebResponse& response) {
                               return answerText(response, "");
                             })});
    // Tries to smuggle a second header line in through a value. The expected result is "a
    // Injected: 1", with CR and LF each turned into a space, so no header named Injected exists.
    router.routes.push_back({"GET", "/inject", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
                               response.setHeader("X-Test", "a\r\nInjected: 1");
                               return answerText(response, "x");
                             })});
    return router;
  }
};

// One instance for the whole program, built on first use. Tests that play the device must go
// through it, because its channel is the one that the /device route of fixtureRouter() sends to.
Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// Built once and shared. A server that takes its router by value gets a copy, but the copied
// /device handler still points to the one Fixture, so requests from all these servers land in the
// same channel.
const WebRouter& fixtureRouter() {
  static WebRouter router = fixture().router();
  return router;
}

// Runs the bytes through the in-memory server path and insists on exactly one answer. An
// unfinished request gives none and a pipelined one gives several, and both throw, which fails the
// test with the count. Pass head as true for a HEAD request: its answer carries a Content-Length
// but no body bytes.
Answer answerOne(std::string_view request, bool head = false) {
  std::vector<Answer> answers = parseAnswers(answerRawRequests(fixtureRouter(), request), head);
  if (answers.size() != 1) throw std::runtime_error("expected one answer, got " + std::to_string(answers.size()));
  return answers[0];
}

// Builds a request with any method despite the name; GET is just the default. Each line in headers
// must bring its own CRLF, because the only thing added after them is the empty line that ends the
// header section.
std::string get(std::string_view target, std::string_view method = "GET", std::string_view headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(headers) +
         "\r\n";
}

using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Lets the tables say that a header must be missing. Answer::header gives an optional, and an
// empty one compares equal to nullopt.
constexpr std::nullopt_t absent = std::nullopt;

// The two optionals mean different things: a header value of nullopt demands that the header is
// missing, while a body of nullopt leaves the body unchecked. An empty string as body demands an
// empty body.
struct DispatchCase {
  std::string request;
  std::string statusLine;
  Headers headers;  // nullopt: the header must be missing
  std::optional<std::string> body;
};

// Checks one answer against its case. Headers that a case doesn't list go unchecked, apart from
// the fixed set below that is tested for each answer. The trace is cut to 120 characters because
// one request in the table is over 4 MiB long.
void expectAnswer(const Answer& answer, const DispatchCase& c) {
  SCOPED_TRACE(c.request.substr(0, 120));
  EXPECT_EQ(answer.statusLine, c.statusLine);
  for (const auto& [name, value] : c.headers) EXPECT_EQ(answer.header(name), value) << name;
  if (c.body) {
    EXPECT_EQ(answer.body, *c.body);
  }
  // Never on any answer.
  for (const char* name : {"Server", "ETag", "Last-Modified", "Cache-Control", "Content-Encoding"}) {
    EXPECT_EQ(answer.header(name), absent) << name;
  }
  // Must be an ASSERT, since the next statement dereferences the value. It leaves just this
  // helper, so the caller's loop goes on with the next case.
  ASSERT_TRUE(answer.header("Date").has_value());
  // Checks the form of the date and not its value, which depends on the clock. The day has two
  // digits and the zone is the literal GMT.
  EXPECT_TRUE(std::regex_match(*answer.header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << *answer.header("Date");
}

const std::string cors = "*";
// The type of the frame's own texts and of a file whose name has no extension, such as /LICENSE. A
// .txt file differs from it: its type is "text/plain" without a charset.
const std::string text = "text/plain; charset=utf-8";

}  // namespace

// Covers how a request path is mapped onto the embedded files, apart from any HTTP. Names are
// matched with letter case, nothing is percent-decoded, and "." and ".." aren't resolved, so
// "/sub/../index.html" is not found although both parts exist.
TEST(WebFiles, LookupFollowsPathRules) {
  std::vector<EmbeddedFile> files = fixtureFiles();
  struct Case {
    std::string path;
    FileLookup::Kind kind;
    std::string name;
  };
  // Directories aren't entries of their own; they follow from the paths below them. "/sub" has an
  // index.html and yields it, "/static" has files below it but no index and is forbidden. One
  // trailing "/" is ignored, even after a file name, while a doubled "/" inside a path finds
  // nothing. The name is filled in for files and stays empty otherwise.
  const Case cases[] = {
      {"/", FileLookup::file, "index.html"},
      {"//", FileLookup::file, "index.html"},
      {"/index.html", FileLookup::file, "index.html"},
      {"/static/js/main.3c4d.js", FileLookup::file, "main.3c4d.js"},
      {"/static/js/main.3c4d.js/", FileLookup::file, "main.3c4d.js"},
      {"/sub", FileLookup::file, "index.html"},
      {"/sub/", FileLookup::file, "index.html"},
      {"/sub/deeper/file.txt", FileLookup::file, "file.txt"},
      {"/static", FileLookup::forbidden, ""},
      {"/static/", FileLookup::forbidden, ""},
      {"/static/css", FileLookup::forbidden, ""},
      {"/sub/deeper", FileLookup::forbidden, ""},
      {"/Index.html", FileLookup::notFound, ""},
      {"/a/../index.html", FileLookup::notFound, ""},
      {"/./index.html", FileLookup::notFound, ""},
      {"/sub/../index.html", FileLookup::notFound, ""},
      {"/..", FileLookup::notFound, ""},
      {"///index.html", FileLookup::notFound, ""},
      {"/static//js/main.3c4d.js", FileLookup::notFound, ""},
      {"/web/build/index.html", FileLookup::notFound, ""},
      {"/index%2Ehtml", FileLookup::notFound, ""},
      {"/stat", FileLookup::notFound, ""},       // a prefix of a directory's name is nothing
      {"/static/cs", FileLookup::notFound, ""},
      {"/index.html/x", FileLookup::notFound, ""},
  };
  for (const Case& c : cases) {
    FileLookup found = lookupFile(files, c.path);
    EXPECT_EQ(found.kind, c.kind) << c.path;
    EXPECT_EQ(found.name, c.name) << c.path;
  }
  // The root has an index.html too, so the content is compared to make sure that the one from the
  // subdirectory was chosen.
  EXPECT_EQ(lookupFile(files, "/sub/").data, "<p>sub</p>");
  // With no files at all even "/" is not found, and not forbidden: there is no directory without
  // entries.
  EXPECT_EQ(lookupFile({}, "/").kind, FileLookup::notFound);
}

// The part after the last dot decides, so "main.js.LICENSE.txt" is plain text and "main.js.map" is
// not a script. Unknown, upper-case and empty extensions fall back to application/octet-stream. A
// name without a dot gives an empty string, which leaves the choice to the caller.
TEST(WebFiles, ContentTypeByExtensionWithLetterCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html"},
      {"main.css", "text/css"},
      {"main.js", "application/javascript"},
      {"asset-manifest.json", "application/json"},
      {"favicon-16x16.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"robots.txt", "text/plain"},
      {"browserconfig.xml", "application/xml"},
      {"main.js.map", "application/octet-stream"},
      {"site.webmanifest", "application/octet-stream"},
      {"logo.svg", "image/svg+xml"},
      {"photo.jpg", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"main.js.LICENSE.txt", "text/plain"},
      {"MAIN.JS", "application/octet-stream"},
      {"Index.HTML", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"LICENSE", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeOfFile(name), type) << name;
  // Pins the size of the type table, so an entry added or lost by accident shows up here. Whoever
  // changes the table on purpose has to change this number.
  EXPECT_EQ(contentTypeCount(), 105u);
}

// Two separate steps: pathOfTarget cuts the path out of the request target and keeps it as sent,
// and matchingPath turns a path into the form used to compare it with routes.
TEST(WebFrame, MatchingPathAndTargets) {
  // Lower case and no trailing slashes, but a lone "/" stays. This form serves comparison;
  // handlers still see the parameter in its original case, as the "/CMD/~I/" case of the dispatch
  // table shows.
  EXPECT_EQ(matchingPath("/CMD/~I/"), "/cmd/~i");
  EXPECT_EQ(matchingPath("/settings///"), "/settings");
  EXPECT_EQ(matchingPath("/"), "/");
  // Query and fragment are both cut, at whichever comes first: in "/a#frag?x" the "#" ends the
  // path and the "?" belongs to the fragment. Escapes such as %7E are left alone.
  EXPECT_EQ(pathOfTarget("/index.html?x=1"), "/index.html");
  EXPECT_EQ(pathOfTarget("/a#frag?x"), "/a");
  EXPECT_EQ(pathOfTarget("/cmd/%7EG"), "/cmd/%7EG");
  // A target may also be a full URL. Scheme and host are dropped, the scheme in any letter case,
  // and a URL without a path counts as "/".
  EXPECT_EQ(pathOfTarget("http://localhost:8000/uptime?x"), "/uptime");
  EXPECT_EQ(pathOfTarget("HTTP://localhost:8000"), "/");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  // A status without a known phrase gives empty text and not an error.
  EXPECT_EQ(reasonPhrase(299), "");
}

// Sends each request through parser, stages, routes and answer writer without a socket. The cases
// also fix the order: OPTIONS ends in the cross-origin stage, even for unknown paths, and a
// malformed request or an unknown method reaches no stage at all, which shows in the missing
// Access-Control-Allow-Origin.
TEST(WebDispatch, StaticFilesAndStagesInOrder) {
  const std::string html = "<!doctype html><title>QUARNO</title>";
  const std::string notFound = "HTTP/1.1 404 Not Found";
  // Some inputs need arithmetic. The chunked POST carries chunks of 3 and 2 bytes, hence "stored
  // 5". Both 413 cases are one byte over the limit of 4194304: one announces 4194305 in
  // Content-Length and sends no body, so the header alone must decide, and the other sends a chunk
  // of hexadecimal 400001, which is 4194305. A 405 needs a route on the path with another method;
  // a file path such as "/" has none, so POST there gives 404 without Allow.
  const std::vector<DispatchCase> cases = {
      {get("/"), "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(html.size())}, {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", cors}},
       html},
      {get("/index.html?x=1"), "HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, html},
      {get("/index.html", "GET", "Origin: http://elsewhere\r\n"), "HTTP/1.1 200 OK",
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", cors}}, html},
      {get("/static/css"), "HTTP/1.1 403 Forbidden",
       {{"Content-Type", text}, {"Access-Control-Allow-Origin", cors}, {"Vary", "Origin"}}, "Forbidden"},
      {get("/static/css/"), "HTTP/1.1 403 Forbidden", {}, "Forbidden"},
      {get("/static"), "HTTP/1.1 403 Forbidden", {}, "Forbidden"},
      {get("/static/js/main.3c4d.js"), "HTTP/1.1 200 OK", {{"Content-Type", "application/javascript"}},
       "console.log(1);"},
      {get("/static/js/main.3c4d.js.map"), "HTTP/1.1 200 OK", {{"Content-Type", "application/octet-stream"}},
       "{\"version\":3}"},
      {get("/static/js/UPPER.JS"), "HTTP/1.1 200 OK", {{"Content-Type", "application/octet-stream"}}, "x"},
      {get("/site.webmanifest"), "HTTP/1.1 200 OK", {{"Content-Type", "application/octet-stream"}}, std::nullopt},
      {get("/favicon.ico"), "HTTP/1.1 200 OK", {{"Content-Type", "image/x-icon"}, {"Content-Length", "4"}},
       std::string("\0\0\1\0", 4)},
      {get("/LICENSE"), "HTTP/1.1 200 OK", {{"Content-Type", text}}, "plain text without extension"},
      {get("/empty"), "HTTP/1.1 200 OK", {{"Content-Type", absent}, {"Content-Length", "0"}}, ""},
      {get("/sub/"), "HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, "<p>sub</p>"},
      {get("/Index.html"), notFound, {{"Content-Type", text}, {"Access-Control-Allow-Origin", cors}},
       "Cannot GET /Index.html"},
      {get("/a/../index.html"), notFound, {}, "Cannot GET /a/../index.html"},
      {get("/web/build/index.html"), notFound, {}, "Cannot GET /web/build/index.html"},
      {get("/index%2Ehtml"), notFound, {}, "Cannot GET /index%2Ehtml"},
      {get("/nothing?x=1"), notFound, {}, "Cannot GET /nothing"},
      {get("/"), "HTTP/1.1 200 OK", {{"Access-Control-Allow-Origin", cors}}, html},

      // Routes: letter case ignored, trailing "/" ignored, parameters as sent.
      {get("/SETTINGS"), "HTTP/1.1 200 OK", {{"Content-Type", text}, {"Vary", "Origin"}}, "settings GET"},
      {get("/settings/"), "HTTP/1.1 200 OK", {}, "settings GET"},
      {get("/settings?full=1"), "HTTP/1.1 200 OK", {}, "settings GET"},
      {get("/cmd/%7EG"), "HTTP/1.1 200 OK", {}, "cmd=%7EG"},
      {get("/CMD/~I/"), "HTTP/1.1 200 OK", {}, "cmd=~I"},
      {get("/cmd/~g"), "HTTP/1.1 200 OK", {}, "cmd=~g"},
      {get("/cmd/"), notFound, {}, "Cannot GET /cmd/"},
      {get("/cmd/a/b"), notFound, {}, "Cannot GET /cmd/a/b"},
      {get("/con/user", "GET", "ID: abc\r\nid: second\r\n"), "HTTP/1.1 200 OK", {}, "id=abc"},
      {get("/con/user"), "HTTP/1.1 200 OK", {}, "id="},
      {"POST /settings HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK", {}, "stored 5"},
      {"POST /settings HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", {}, "stored 5"},
      {get("/json"), "HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, "{\"a\":1}"},
      {get("/empty"), "HTTP/1.1 200 OK", {{"Content-Type", absent}, {"Content-Length", "0"}}, ""},
      {get("/inject"), "HTTP/1.1 200 OK", {{"X-Test", "a  Injected: 1"}, {"Injected", absent}}, "x"},

      // No taker: 405 with the methods in their fixed order, or 404.
      {get("/settings", "DELETE"), "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "GET, HEAD, POST"}, {"Access-Control-Allow-Origin", cors}, {"Vary", "Origin"}, {"Content-Type", text}},
       "Method Not Allowed"},
      {get("/con/create"), "HTTP/1.1 405 Method Not Allowed", {{"Allow", "POST"}}, "Method Not Allowed"},
      {get("/uptime", "POST"), "HTTP/1.1 405 Method Not Allowed", {{"Allow", "GET, HEAD"}}, "Method Not Allowed"},
      {get("/monitor", "PUT"), "HTTP/1.1 405 Method Not Allowed", {{"Allow", "GET, HEAD"}}, "Method Not Allowed"},
      {get("/Con/Create/", "PATCH"), "HTTP/1.1 405 Method Not Allowed", {{"Allow", "POST"}}, "Method Not Allowed"},
      {get("/", "POST"), notFound, {{"Access-Control-Allow-Origin", cors}, {"Allow", absent}}, "Cannot POST /"},
      {get("/index.html", "DELETE"), notFound, {}, "Cannot DELETE /index.html"},
      {get("/x", "TRACE"), notFound, {}, "Cannot TRACE /x"},
      {get("/x", "CONNECT"), notFound, {}, "Cannot CONNECT /x"},

      // Cross-origin: every OPTIONS request ends in the first stage.
      {get("/settings", "OPTIONS", "Access-Control-Request-Headers: id\r\n"), "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Origin", cors},
        {"Access-Control-Allow-Headers", "id"},
        {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
        {"Content-Length", absent},
        {"Content-Type", absent},
        {"Access-Control-Allow-Credentials", absent},
        {"Access-Control-Max-Age", absent},
        {"Access-Control-Expose-Headers", absent}},
       ""},
      {get("/nowhere", "OPTIONS"), "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Headers", absent}, {"Access-Control-Allow-Origin", cors}}, ""},
      {get("/x", "OPTIONS", "Access-Control-Request-Headers: \r\n"), "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Headers", absent}}, ""},

      // Methods outside the nine: no stage runs.
      {get("/", "get"), "HTTP/1.1 400 Bad Request",
       {{"Access-Control-Allow-Origin", absent}, {"Vary", absent}, {"Content-Type", text}}, "Invalid http method"},
      {get("/settings", "FOO"), "HTTP/1.1 400 Bad Request", {{"Access-Control-Allow-Origin", absent}},
       "Invalid http method"},
      {get("/", "PROPFIND"), "HTTP/1.1 400 Bad Request", {}, "Invalid http method"},

      // Metrics page.
      {get("/monitor", "GET", "Accept: application/json\r\n"), "HTTP/1.1 200 OK",
       {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", cors}}, std::nullopt},
      {get("/monitor", "GET", "Accept: application/json, text/plain\r\n"), "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html; charset=utf-8"}}, std::string(monitorPage())},
      {get("/monitor/"), "HTTP/1.1 200 OK", {{"Content-Type", "text/html; charset=utf-8"}}, std::string(monitorPage())},

      // Failures of handlers: their status with its reason phrase, or 500 with their text.
      {get("/fail/status"), "HTTP/1.1 402 Payment Required",
       {{"Content-Type", text}, {"Access-Control-Allow-Origin", cors}}, "Payment Required"},
      {get("/fail/text"), "HTTP/1.1 500 Internal Server Error", {{"Content-Type", text}}, "broken"},
      {get("/throw"), "HTTP/1.1 500 Internal Server Error", {{"Access-Control-Allow-Origin", cors}}, "thrown"},
      {get("/drop"), "HTTP/1.1 500 Internal Server Error", {}, "the handler gave no answer"},
      {get("/blocking"), "HTTP/1.1 200 OK", {}, "blocked"},

      // Requests that can't be served: no stage runs, the connection closes.
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {{"Access-Control-Allow-Origin", absent}, {"Connection", "close"}, {"Content-Type", text}}, "Bad Request"},
      {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"POST /settings HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"GET / HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"POST /settings HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large",
       {{"Access-Control-Allow-Origin", absent}, {"Connection", "close"}, {"Content-Type", text}},
       "Request Entity Too Large"},
      {"POST /settings HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" + std::string(4194305, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", {}, "Request Entity Too Large"},
  };
  // Each case gets its own run of the server path, so a case that closes its connection can't
  // affect the next one.
  for (const DispatchCase& c : cases) expectAnswer(answerOne(c.request), c);
}

// HEAD is compared with GET on the same target, for files, a forbidden directory and a route. The
// targets are chosen so that the body doesn't contain the method; with one that does, such as
// /settings, the lengths would rightly differ.
TEST(WebDispatch, HeadAnswersTheHeadersOfGetWithoutBody) {
  for (const char* target : {"/", "/static/js/main.3c4d.js", "/static", "/cmd/~I", "/LICENSE"}) {
    SCOPED_TRACE(target);
    Answer withGet = answerOne(get(target));
    Answer withHead = answerOne(get(target, "HEAD"), true);
    EXPECT_EQ(withHead.statusLine, withGet.statusLine);
    EXPECT_EQ(withHead.body, "");
    for (const char* name : {"Content-Type", "Content-Length", "Vary", "Access-Control-Allow-Origin"}) {
      EXPECT_EQ(withHead.header(name), withGet.header(name)) << name;
    }
  }
  // The route runs for HEAD too; the length is that of the body left out.
  std::string bytes = answerRawRequests(fixtureRouter(), get("/settings", "HEAD"));
  EXPECT_NE(bytes.find("Content-Length: 13\r\n"), std::string::npos);  // "settings HEAD"
  // The raw bytes are checked because a parser that expects no body could hide one. Ending in the
  // empty line proves that nothing follows the header section.
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n"));
  bytes = answerRawRequests(fixtureRouter(), get("/nothing", "HEAD"));
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(bytes.find("Content-Length: 20\r\n"), std::string::npos);  // "Cannot HEAD /nothing"
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n"));

  // The metrics page refuses HEAD, without "Allow".
  Answer monitor = answerOne(get("/monitor", "HEAD"), true);
  EXPECT_EQ(monitor.statusLine, "HTTP/1.1 405 Method Not Allowed");
  // The route matched, so this 405 comes from the metrics handler itself and not from the frame,
  // which would list the methods. The length 18 is that of "Method Not Allowed", the body left
  // out.
  EXPECT_EQ(monitor.header("Allow"), absent);
  EXPECT_EQ(monitor.header("Access-Control-Allow-Origin"), cors);
  EXPECT_EQ(monitor.header("Content-Length"), "18");
}

TEST(WebDispatch, MetricsJsonHasTheMembersInOrder) {
  Answer answer = answerOne(get("/monitor", "GET", "Accept: application/json\r\n"));
  // The pattern must match the whole body, so an extra, missing or reordered member fails. The
  // memory figures may not start with 0 and therefore can't be zero, while processor load and
  // connection counts may be.
  EXPECT_TRUE(std::regex_match(answer.body,
                               std::regex(R"(\{"pid":\{"cpu":[0-9.e+-]+,"ram":[1-9][0-9]*,"conns":[0-9]+\},)"
                                          R"("os":\{"cpu":[0-9.e+-]+,"ram":[1-9][0-9]*,"total_ram":[1-9][0-9]*,)"
                                          R"("load_avg":[0-9.e+-]+,"conns":[0-9]+\}\})")))
      << answer.body;

  // Without an Accept header the same route gives the HTML page in place of the JSON.
  Answer page = answerOne(get("/monitor"));
  EXPECT_NE(page.body.find("<title>Monitor</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>Monitor</h1>"), std::string::npos);
  // Works without the internet: nothing is loaded from other hosts.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_EQ(page.body.find("//cdn"), std::string::npos);
}

TEST(WebMetrics, SampleReadsTheProcessAndTheMachine) {
  // The same counters object goes into each sample of this test, so one object carries the state
  // from call to call.
  CpuCounters counters;
  MetricsFigures first = sampleMetrics(counters);
  // A bound of 1048576 bytes and not just zero, so that a figure in a larger unit, such as pages,
  // is likely to be noticed.
  EXPECT_GT(first.PidRam, 1 << 20);
  EXPECT_GT(first.OsTotalRam, first.OsRam);
  EXPECT_GT(first.OsRam, 0);
  EXPECT_GE(first.OsCpu, 0);
  EXPECT_LE(first.OsCpu, 100);
  EXPECT_GE(first.PidCpu, 0);

  // A listening socket, then a connection to it whose other end waits in the backlog: each
  // adds one TCP socket of this process.
  std::int64_t before = sampleMetrics(counters).PidConns;
  // Port 0 lets the system choose a free port, which server.port() returns after listen(). The
  // server listens but run() isn't called, so nothing accepts the connection made below.
  WebServer server(fixtureRouter(), {.port = 0});
  ASSERT_TRUE(server.listen());
  EXPECT_EQ(sampleMetrics(counters).PidConns, before + 1);
  {
    Client client(server.port());
    MetricsFigures during = sampleMetrics(counters);
    // The baseline plus the listener plus the client's end. The server's end isn't accepted yet
    // and has no descriptor in this process, so it isn't counted.
    EXPECT_EQ(during.PidConns, before + 2);
    // The end waiting in the backlog does exist for the machine as a whole, hence one more than
    // the process has. Other programs may have sockets too, so this is a lower bound.
    EXPECT_GE(during.OsConns, during.PidConns + 1);
  }

  // Each figure gets a different value, so two members swapped in the JSON would be noticed.
  MetricsFigures figures;
  figures.PidCpu = 0.25;
  figures.PidRam = 1000;
  figures.PidConns = 2;
  figures.OsCpu = 12.5;
  figures.OsRam = 3000;
  figures.OsTotalRam = 8000;
  figures.OsLoadAvg = 0.5;
  figures.OsConns = 9;
  EXPECT_EQ(metricsJson(figures),
            R"({"pid":{"cpu":0.25,"ram":1000,"conns":2},"os":{"cpu":12.5,"ram":3000,"total_ram":8000,"load_avg":0.5,"conns":9}})");
}

// Tests the limit on both sides, with 4096 bytes accepted and 4097 refused, for one long header
// and for many short ones, and with the input cut into pieces of several sizes.
TEST(WebLimits, HeaderSectionMustEndWithin4096Bytes) {
  // A request whose header section is exactly `size` bytes, padded in one header or in many.
  auto request = [](std::size_t size, bool manyLines) {
    std::string start = "GET /uptime HTTP/1.1\r\n";
    std::string out = start;
    // The request line with its CRLF takes 22 bytes and the final CRLF 2, so a size of 4096 leaves
    // 4072 for the padding headers.
    std::size_t room = size - start.size() - 2;  // the final CRLF
    if (manyLines) {
      // Each padding line takes 31 to 33 bytes, depending on the digits of i. For 4096 the loop
      // stops with 24 bytes left, for 4097 with 25, and the last header takes up that rest.
      for (int i = 0; room > 40; ++i) {
        std::string line = "X-Pad-" + std::to_string(i) + ": " + std::string(20, 'a') + "\r\n";
        out += line;
        room -= line.size();
      }
    }
    // "X-Last: " and its CRLF cost 10 bytes, so at least 10 must be left here, or the unsigned
    // subtraction wraps around. With 24 bytes left the padding is 14 characters. Check this again
    // before testing another size.
    out += "X-Last: " + std::string(room - 10, 'b') + "\r\n";
    out += "\r\n";
    return out;
  };
  for (bool manyLines : {false, true}) {
    // How the bytes arrive must not change the outcome. A piece of 1 cuts between any two bytes,
    // also inside a CRLF, and a piece of 4096 ends exactly where the longest accepted header
    // section does.
    for (std::size_t piece : {0u, 1u, 100u, 1000u, 4096u}) {
      SCOPED_TRACE("lines " + std::to_string(manyLines) + " piece " + std::to_string(piece));
      std::string fits = request(4096, manyLines);
      // Guards the arithmetic of the builder: if the sizes were off by one, the checks below would
      // test something other than the limit.
      ASSERT_EQ(fits.size(), 4096u);
      std::string tooLong = request(4097, manyLines);
      ASSERT_EQ(tooLong.size(), 4097u);

      // Accepted, and a request pipelined behind it too.
      auto answers = parseAnswers(answerRawRequests(fixtureRouter(), fits + get("/uptime"), piece));
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(answers[1].statusLine, "HTTP/1.1 200 OK");

      answers = parseAnswers(answerRawRequests(fixtureRouter(), tooLong + get("/uptime"), piece));
      // One answer for two requests: after the 431 the pipelined request behind it is dropped,
      // because the connection ends there.
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(answers[0].body, "Request Header Fields Too Large");
      EXPECT_EQ(answers[0].header("Access-Control-Allow-Origin"), absent);
    }
  }
  // The request line alone beyond the limit.
  Answer longLine = answerOne("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(longLine.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(WebLimits, BodyUpTo4MiB) {
  // 4194304 is 4 * 1024 * 1024, the largest body accepted. The dispatch table holds the case one
  // byte above it.
  std::string body(4194304, 'x');
  Answer accepted = answerOne("POST /settings HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body);
  EXPECT_EQ(accepted.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(accepted.body, "stored 4194304");

  // In small pieces, as a socket delivers it.
  auto answers = parseAnswers(answerRawRequests(
      fixtureRouter(), "POST /settings HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body + get("/uptime"), 1500));
  // The second answer proves that reading stopped exactly at the end of the body: one byte more or
  // less would have spoiled the request that follows.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "stored 4194304");
  EXPECT_EQ(answers[1].body, "7");
}

TEST(WebConnections, PipelinedAnswersInOrderAndCloseRules) {
  // Five requests on one connection, chosen to upset the boundaries between them: one has a body,
  // and one has an unknown method, which is refused although its syntax is sound.
  std::string pipeline = get("/cmd/1") + "POST /settings HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get("/cmd/2") +
                         get("/", "get") + get("/cmd/3");
  // Pieces of 1 and 7 bytes put the cuts inside request lines, headers and the body, and a piece
  // can hold the end of one request and the start of the next.
  for (std::size_t piece : {0u, 1u, 7u}) {
    auto answers = parseAnswers(answerRawRequests(fixtureRouter(), pipeline, piece));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].body, "cmd=1");
    EXPECT_EQ(answers[1].body, "stored 3");
    EXPECT_EQ(answers[2].body, "cmd=2");
    EXPECT_EQ(answers[3].body, "Invalid http method");  // the connection goes on after it
    EXPECT_EQ(answers[4].body, "cmd=3");
    // HTTP/1.1 connections stay open by default, so the header is left out, also on the 400 for
    // the unknown method.
    for (const Answer& answer : answers) EXPECT_EQ(answer.header("Connection"), absent);
  }

  // Nothing is answered after a close or after a malformed request.
  for (std::string first : {get("/cmd/1", "GET", "Connection: close\r\n"), std::string("GET /cmd/1 HTTP/1.0\r\n\r\n"),
                            std::string("BAD\r\n\r\n")}) {
    // The three ways to end a connection: the client asks for it, HTTP/1.0 without keep-alive
    // implies it, and a malformed request leaves no reliable start for the next one. Each time the
    // valid request behind must stay unanswered.
    auto answers = parseAnswers(answerRawRequests(fixtureRouter(), first + get("/cmd/2")));
    ASSERT_EQ(answers.size(), 1u) << first;
    EXPECT_EQ(answers[0].header("Connection"), "close");
  }

  // HTTP/1.0 with keep-alive stays open and says so.
  auto answers = parseAnswers(
      answerRawRequests(fixtureRouter(), "GET /cmd/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/cmd/2")));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].header("Connection"), "keep-alive");

  // A client that waits for "100 Continue" gets it before the body is read.
  std::string bytes = answerRawRequests(
      fixtureRouter(), "POST /settings HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 0);
  // The two body bytes aren't sent, so the interim answer has to be the whole output. A final
  // answer here would mean that the handler ran without its body.
  EXPECT_EQ(bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  // An HTTP/1.0 client doesn't know the interim answer.
  bytes = answerRawRequests(fixtureRouter(), "POST /settings HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The body is missing here too, so no final answer is due and the output must be empty.
  EXPECT_EQ(bytes, "");
}

// ---- Real sockets against a server on a free port.

namespace {

// A server that runs on its own thread for the length of a test. The constructor returns once the
// port is open, so a client can connect at once, even before the thread has reached run(); the
// system queues the connection until then. The destructor ends the loop and waits for the thread.
class RunningServer {
 public:
  explicit RunningServer(WebRouter router, WebServerOptions options = {.port = 0})
      : server_(std::move(router), options) {
    // listen() is called on the constructing thread so that port() is valid afterwards and a
    // failure can be thrown to the test. The thread isn't started yet at that point, so there is
    // nothing to join.
    if (auto listening = server_.listen(); !listening) throw std::runtime_error(listening.error());
    // Started in the constructor's body, when all members exist, since the thread uses server_ and
    // writes failure_.
    thread_ = std::thread([this] { failure_ = server_.run(); });
  }
  ~RunningServer() {
    // The order matters: joining first would wait for a loop that nobody has told to end. After
    // the join no thread uses the members, and they can be destroyed.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  WebServer server_;
  std::thread thread_;
  std::string failure_;
};

}  // namespace

TEST(WebSockets, KeepAliveAndPipelining) {
  RunningServer server(fixtureRouter());
  Client client(server.port());
  // Waits for each answer before the next request goes out, so this part tests reuse of the
  // connection and the part below tests pipelining.
  for (int i = 0; i < 5; ++i) {
    client.send(get("/cmd/" + std::to_string(i)));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cmd=" + std::to_string(i));
  }
  // /blocking answers late while "/cmd/b" could be answered at once. The answers must still come
  // in the order of the requests.
  client.send(get("/cmd/a") + get("/blocking") + get("/", "HEAD") + get("/cmd/b"));
  std::vector<std::string> bodies;
  // The flags follow the requests sent above. The third is the HEAD: without the flag, receive
  // would wait for the body that its Content-Length announces and take bytes of the next answer
  // for it.
  for (bool head : {false, false, true, false}) {
    auto answer = client.receive(head);
    ASSERT_TRUE(answer);
    bodies.push_back(answer->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"cmd=a", "blocked", "", "cmd=b"}));
  // No bytes may be left over, such as a body sent for the HEAD request by mistake.
  EXPECT_TRUE(client.pending().empty());
}

// Closing a TCP socket while received bytes are still unread can send a reset, and the client may
// then lose an answer already on its way. Each block therefore checks that the error answer
// arrives whole and that the close comes after it.
TEST(WebSockets, ErrorAnswersArriveBeforeTheClose) {
  RunningServer server(fixtureRouter());
  {
    // The body is still being sent when the server answers 413.
    Client client(server.port());
    // The announced 5000000 bytes are over the limit of 4194304, so the server can refuse after
    // the header section, while 100000 body bytes are still coming in that it has no use for.
    client.send("POST /settings HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(100000, 'x'));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(server.port());
    client.send("GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n");
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(server.port());
    // The escape \x01 ends at the "g", which isn't a hexadecimal digit. Text starting with a
    // letter from a to f would become part of the escape.
    client.send("\x16\x03\x01garbage\r\n\r\n");
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(client.closedByServer());
  }
}

// Handlers that wait for the device must leave the server free for other connections. The test
// parks 50 of them, measures other requests meanwhile, and then plays the device to release them.
TEST(WebSockets, WaitingHandlersDontStallOtherConnections) {
  // The shared fixture is needed here because the /device route puts its requests into this
  // object's channel, from which the test takes them below.
  Fixture& f = fixture();
  RunningServer server(fixtureRouter());

  // 50 connections wait for a device that doesn't answer.
  std::vector<Client> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.emplace_back(server.port());
    waiting.back().send(get("/device"));
  }
  // A connection that sent half a request, and one that sent nothing.
  Client half(server.port());
  // The empty line is held back, so this request stays incomplete until the end of the test.
  half.send("GET /settings HTTP/1.1\r\nHost: x\r\n");
  Client silent(server.port());

  // Other connections are answered at once, again and again.
  for (int round = 0; round < 20; ++round) {
    Client other(server.port());
    auto started = std::chrono::steady_clock::now();
    // Alternates between a route and an embedded file, so both ways of answering are measured.
    other.send(get(round % 2 ? "/uptime" : "/"));
    auto answer = other.receive(false, 5s);
    // receive gives up after 5 s, so a stalled server fails the test and doesn't hang it. The
    // bound of 500 ms below is the real requirement.
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_LT(took, 500ms);
  }
  // Nobody has served the channel yet, so none of the 50 may have an answer. This also shows that
  // the quick answers above came while all of them were waiting.
  for (Client& client : waiting) EXPECT_FALSE(client.receive(false, 1ms));

  // The device answers at last, from its own task: every waiting request gets its answer.
  std::thread device([&f] {
    // The count must equal the number of waiting clients. With fewer, some clients would get no
    // reply, and a request left behind would stay in the shared channel for later tests.
    for (int i = 0; i < 50; ++i) {
      DeviceRequest request = f.device.receive();
      request.deliver("~Ireply");
    }
  });
  // The replies are all the same text, so the test doesn't depend on the order in which the
  // requests reached the channel.
  for (Client& client : waiting) {
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "~Ireply");
  }
  device.join();
  // Completes the request begun before all the other traffic. The server must have kept its first
  // half, and the answer shows that it did.
  half.send("\r\n");
  auto answer = half.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "settings GET");
}

// At the cap further connections aren't refused but left in the system's queue until a place is
// free.
TEST(WebSockets, ConnectionCapHoldsFurtherConnectionsBack) {
  RunningServer server(fixtureRouter(), {.port = 0, .maxConnections = 2});
  // Held by pointer so that the test can close this connection midway with reset(), while the
  // second one stays open.
  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  first->send(get("/cmd/1"));
  second.send(get("/cmd/2"));
  // The two answers prove that the server has taken both connections. Without waiting for them,
  // the third client might get one of the two places.
  ASSERT_TRUE(first->receive());
  ASSERT_TRUE(second.receive());

  // The kernel completes the third connection, but the server doesn't take it yet.
  Client third(server.port());
  third.send(get("/cmd/3"));
  // The request is already sent and waits in the system's buffers. Silence for 300 ms is taken as
  // proof that the server hasn't accepted the connection.
  EXPECT_FALSE(third.receive(false, 300ms));

  // Closing the first connection frees a place. The third client sends nothing again: its earlier
  // request is read once its connection is accepted.
  first.reset();
  auto answer = third.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "cmd=3");
}

TEST(WebSockets, ManyConnectionsAtOnce) {
  // Both ends of each connection belong to this process, so 500 clients need 1000 descriptors
  // besides those in use already. That is close to the usual soft limit of 1024, so the limit is
  // raised first.
  raiseDescriptorLimit();
  RunningServer server(fixtureRouter());
  std::vector<Client> clients;
  // Three separate loops, so that all connections are open before the first request and all
  // requests are sent before the first answer is read. The index in the path ties each answer to
  // its own connection.
  for (int i = 0; i < 500; ++i) clients.emplace_back(server.port());
  for (std::size_t i = 0; i < clients.size(); ++i) clients[i].send(get("/cmd/" + std::to_string(i)));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto answer = clients[i].receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cmd=" + std::to_string(i));
  }
}

TEST(WebSockets, ListenFailsOnATakenPort) {
  RunningServer first(fixtureRouter());
  // A plain WebServer, since RunningServer would turn the failure into an exception and the test
  // wants to look at the returned error.
  WebServer second(fixtureRouter(), {.port = first.port()});
  auto listening = second.listen();
  // Must be an ASSERT, because error() may be read only when listen() has failed.
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(), "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");
}

// Tests the program's own routes in place of the fixture's, in memory and with the objects they
// share created here. Nothing serves the device channel, so a route that asked the device would
// get no reply.
TEST(WebApi, SettingsAndStoredTemperature) {
  SharedSettings settings;
  settings.record = defaultSettings("dev");
  DeviceChannel device;
  std::atomic<bool> active{false};
  SharedReading reading;
  // The routes work on these local objects and not on a snapshot: the reading stored further down
  // is seen by a router built before it. The objects must therefore outlive the router, which
  // their order of declaration ensures.
  WebContext context{settings, device, active, reading};
  WebRouter router;
  router.routes = apiRoutes(context);

  Answer json = parseAnswers(answerRawRequests(router, get("/settings")))[0];
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  // The expected text comes from settingsJson too, so this checks that the route delivers the
  // shared record, not how the JSON is formed.
  EXPECT_EQ(json.body, settingsJson(settings.copy()));

  // Before a reading is stored, the temperature command gives 400 and doesn't wait for one.
  Answer none = parseAnswers(answerRawRequests(router, get("/cmd/~G")))[0];
  EXPECT_EQ(none.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(none.body, "Bad Request");
  reading.store({23.25, true});
  Answer value = parseAnswers(answerRawRequests(router, get("/cmd/~G")))[0];
  // 23.25 is an exact tie and rounds to the even digit, giving "23.2". With no device being
  // served, the value can only come from the stored reading.
  EXPECT_EQ(value.body, "23.2");
  EXPECT_EQ(value.header("Content-Type"), text);
}
