// The frame: file lookups and content types, matching paths, and the dispatch of raw requests
// through the stages and routes in order, with the answers the frame gives by itself.

#include "http/httptables.h"
#include "web_fixture.h"

using namespace webtest;

// Checks how a request becomes an answer, from the small rules up to whole exchanges. The first
// three tests call the pure functions directly with pairs of input and expected result: file
// lookup, content type by name, and the trimming of targets and paths. The dispatch tests then
// send raw request text and compare the answers, so the same rules show up again there as status
// codes, headers and bodies. A change to a lookup or matching rule therefore usually needs edits
// in both halves. The last test holds HEAD answers against the GET answers for the same targets.
TEST(WebFiles, LookupFollowsPathRules) {
  std::vector<EmbeddedFile> files = fixtureFiles();
  struct Case {
    std::string path;
    FileLookup::Kind kind;
    std::string name;
  };
  // The rules behind the rows: letter case counts, percent escapes are not decoded and dot
  // segments are not resolved, so "/sub/../index.html" finds nothing although both parts exist. A
  // trailing "/" is tolerated, even after a file name, but a doubled one before a name is not. A
  // directory with an index.html answers with that file; one without it is forbidden rather than
  // not found, which is how "/static" differs from "/stat".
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
      {"/stat", FileLookup::notFound, ""},  // a prefix of a directory's name is nothing
      {"/static/cs", FileLookup::notFound, ""},
      {"/index.html/x", FileLookup::notFound, ""},
  };
  for (const Case& c : cases) {
    FileLookup found = lookupFile(files, c.path);
    EXPECT_EQ(found.kind, c.kind) << c.path;
    // The name is only the last part of the path, and it stays empty for both forbidden and
    // notFound.
    EXPECT_EQ(found.name, c.name) << c.path;
  }
  // Both index files report the name "index.html", so only the content proves that "/sub/" led to
  // the one in the subdirectory and not to the root's.
  EXPECT_EQ(lookupFile(files, "/sub/").data, "<p>sub</p>");
  // With no files at all even "/" is notFound, not forbidden: the root counts as a directory only
  // if some file lies below it.
  EXPECT_EQ(lookupFile({}, "/").kind, FileLookup::notFound);
}

TEST(WebFiles, ContentTypeByExtensionWithLetterCase) {
  // Only the text after the last dot decides, in its exact letter case: "main.js.map" is judged by
  // "map" and "main.js.LICENSE.txt" by "txt", while "MAIN.JS" is unknown. An unknown or empty
  // extension gives application/octet-stream, and so does a name that merely starts with a dot. A
  // name without any dot gives an empty string instead, which leaves the choice to the caller.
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
  // Pins the size of the type table, so adding or dropping an entry by accident fails here even if
  // no row above covers it. Change the number together with the table.
  EXPECT_EQ(contentTypeCount(), 105u);
}

TEST(WebFrame, MatchingPathAndTargets) {
  // The lowered form serves for comparing only. The dispatch test sends the same path and expects
  // "cmd=~I", so parameters must be taken from the path as it was sent.
  EXPECT_EQ(matchingPath("/CMD/~I/"), "/cmd/~i");
  // All trailing slashes go, not just one.
  EXPECT_EQ(matchingPath("/settings///"), "/settings");
  // The root keeps its slash; stripping it too would leave an empty path.
  EXPECT_EQ(matchingPath("/"), "/");
  EXPECT_EQ(pathOfTarget("/index.html?x=1"), "/index.html");
  // The cut falls at whichever of "?" and "#" comes first, here the "#", so the later "?" plays no
  // part.
  EXPECT_EQ(pathOfTarget("/a#frag?x"), "/a");
  // Escapes pass through undecoded, which is why a handler sees "%7EG" and why "/index%2Ehtml"
  // matches no file.
  EXPECT_EQ(pathOfTarget("/cmd/%7EG"), "/cmd/%7EG");
  // A target in absolute form loses its scheme and host, and its query as well.
  EXPECT_EQ(pathOfTarget("http://localhost:8000/uptime?x"), "/uptime");
  // The scheme is recognised in any letter case, and an absolute target without a path means the
  // root.
  EXPECT_EQ(pathOfTarget("HTTP://localhost:8000"), "/");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  // A code without a known phrase gives an empty string, not a failure.
  EXPECT_EQ(reasonPhrase(299), "");
}

// Runs one table of raw requests through the whole frame. The groups follow the order in which a
// request can be settled: OPTIONS ends early with 204, then come files and routes, and what nobody
// takes becomes 405 or 404. Only routes count towards 405, so POST to "/" is a 404 although GET
// serves a file there. Unknown methods and malformed requests are turned away before any stage,
// which shows in the missing cross-origin headers.
TEST(WebDispatch, StaticFilesAndStagesInOrder) {
  // Must match the fixture's index.html byte for byte, since both the body and the Content-Length
  // of 36 are compared with it.
  const std::string html = "<!doctype html><title>QUARNO</title>";
  const std::string notFound = "HTTP/1.1 404 Not Found";
  // Each entry gives the request, the status line, the headers the case is about and the body; the
  // header lists are not complete. Some rows carry worked sizes: the chunks of 3 and 2 bytes join
  // to "stored 5", and 400001 in hexadecimal is 4194305, one byte more than 4 MiB, the same size
  // as in the Content-Length case. That case sends no body, so the refusal has to come from the
  // header alone.
  const std::vector<DispatchCase> cases = {
      {get("/"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html"},
        {"Content-Length", std::to_string(html.size())},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", cors}},
       html},
      {get("/index.html?x=1"), "HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, html},
      {get("/index.html", "GET", "Origin: http://elsewhere\r\n"),
       "HTTP/1.1 200 OK",
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", cors}},
       html},
      {get("/static/css"),
       "HTTP/1.1 403 Forbidden",
       {{"Content-Type", text}, {"Access-Control-Allow-Origin", cors}, {"Vary", "Origin"}},
       "Forbidden"},
      {get("/static/css/"), "HTTP/1.1 403 Forbidden", {}, "Forbidden"},
      {get("/static"), "HTTP/1.1 403 Forbidden", {}, "Forbidden"},
      {get("/static/js/main.3c4d.js"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/javascript"}},
       "console.log(1);"},
      {get("/static/js/main.3c4d.js.map"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/octet-stream"}},
       "{\"version\":3}"},
      {get("/static/js/UPPER.JS"), "HTTP/1.1 200 OK", {{"Content-Type", "application/octet-stream"}}, "x"},
      {get("/site.webmanifest"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/octet-stream"}},
       std::nullopt},
      {get("/favicon.ico"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "image/x-icon"}, {"Content-Length", "4"}},
       std::string("\0\0\1\0", 4)},
      {get("/LICENSE"), "HTTP/1.1 200 OK", {{"Content-Type", text}}, "plain text without extension"},
      {get("/empty"), "HTTP/1.1 200 OK", {{"Content-Type", absent}, {"Content-Length", "0"}}, ""},
      {get("/sub/"), "HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}, "<p>sub</p>"},
      {get("/Index.html"),
       notFound,
       {{"Content-Type", text}, {"Access-Control-Allow-Origin", cors}},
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
      {"POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK",
       {},
       "stored 5"},
      {"POST /settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       {},
       "stored 5"},
      {get("/json"), "HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, "{\"a\":1}"},
      {get("/empty"), "HTTP/1.1 200 OK", {{"Content-Type", absent}, {"Content-Length", "0"}}, ""},
      {get("/inject"), "HTTP/1.1 200 OK", {{"X-Test", "a  Injected: 1"}, {"Injected", absent}}, "x"},

      // No taker: 405 with the methods in their fixed order, or 404.
      {get("/settings", "DELETE"),
       "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "GET, HEAD, POST"},
        {"Access-Control-Allow-Origin", cors},
        {"Vary", "Origin"},
        {"Content-Type", text}},
       "Method Not Allowed"},
      {get("/con/create"), "HTTP/1.1 405 Method Not Allowed", {{"Allow", "POST"}}, "Method Not Allowed"},
      {get("/uptime", "POST"),
       "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "GET, HEAD"}},
       "Method Not Allowed"},
      {get("/monitor", "PUT"),
       "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "GET, HEAD"}},
       "Method Not Allowed"},
      {get("/Con/Create/", "PATCH"),
       "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "POST"}},
       "Method Not Allowed"},
      {get("/", "POST"),
       notFound,
       {{"Access-Control-Allow-Origin", cors}, {"Allow", absent}},
       "Cannot POST /"},
      {get("/index.html", "DELETE"), notFound, {}, "Cannot DELETE /index.html"},
      {get("/x", "TRACE"), notFound, {}, "Cannot TRACE /x"},
      {get("/x", "CONNECT"), notFound, {}, "Cannot CONNECT /x"},

      // Cross-origin: every OPTIONS request ends in the first stage.
      {get("/settings", "OPTIONS", "Access-Control-Request-Headers: id\r\n"),
       "HTTP/1.1 204 No Content",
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
      {get("/nowhere", "OPTIONS"),
       "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Headers", absent}, {"Access-Control-Allow-Origin", cors}},
       ""},
      {get("/x", "OPTIONS", "Access-Control-Request-Headers: \r\n"),
       "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Headers", absent}},
       ""},

      // Methods outside the nine: no stage runs.
      {get("/", "get"),
       "HTTP/1.1 400 Bad Request",
       {{"Access-Control-Allow-Origin", absent}, {"Vary", absent}, {"Content-Type", text}},
       "Invalid http method"},
      {get("/settings", "FOO"),
       "HTTP/1.1 400 Bad Request",
       {{"Access-Control-Allow-Origin", absent}},
       "Invalid http method"},
      {get("/", "PROPFIND"), "HTTP/1.1 400 Bad Request", {}, "Invalid http method"},

      // Failures of handlers: their status with its reason phrase, or 500 with their text.
      {get("/fail/status"),
       "HTTP/1.1 402 Payment Required",
       {{"Content-Type", text}, {"Access-Control-Allow-Origin", cors}},
       "Payment Required"},
      {get("/fail/text"), "HTTP/1.1 500 Internal Server Error", {{"Content-Type", text}}, "broken"},
      {get("/throw"),
       "HTTP/1.1 500 Internal Server Error",
       {{"Access-Control-Allow-Origin", cors}},
       "thrown"},
      {get("/drop"), "HTTP/1.1 500 Internal Server Error", {}, "the handler gave no answer"},
      {get("/blocking"), "HTTP/1.1 200 OK", {}, "blocked"},
      {get("/offload"), "HTTP/1.1 200 OK", {}, "offloaded"},
      {get("/offload/throw"), "HTTP/1.1 500 Internal Server Error", {}, "thrown off"},
      {get("/offload/drop"), "HTTP/1.1 500 Internal Server Error", {}, "the handler gave no answer"},

      // Requests that can't be served: no stage runs, the connection closes.
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {{"Access-Control-Allow-Origin", absent}, {"Connection", "close"}, {"Content-Type", text}},
       "Bad Request"},
      {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       "Bad Request"},
      {"G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"GET / HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request", {}, "Bad Request"},
      {"POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large",
       {{"Access-Control-Allow-Origin", absent}, {"Connection", "close"}, {"Content-Type", text}},
       "Request Entity Too Large"},
      {"POST /settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" +
           std::string(4194305, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large",
       {},
       "Request Entity Too Large"},
  };
  for (const DispatchCase& c : cases) expectAnswer(answerOne(c.request), c);
}

TEST(WebDispatch, HeadAnswersTheHeadersOfGetWithoutBody) {
  // A page, a script, a forbidden directory, a route with a parameter and a file without
  // extension. "/settings" can't be in this list: its body names the method, so its length differs
  // between GET (12) and HEAD (13).
  for (const char* target : {"/", "/static/js/main.3c4d.js", "/static", "/cmd/~I", "/LICENSE"}) {
    SCOPED_TRACE(target);
    Answer withGet = answerOne(get(target));
    // Content-Length here announces bytes that never follow, so this answer can't be read like the
    // GET one; the second argument sets it apart.
    Answer withHead = answerOne(get(target, "HEAD"), true);
    EXPECT_EQ(withHead.statusLine, withGet.statusLine);
    EXPECT_EQ(withHead.body, "");
    for (const char* name : {"Content-Type", "Content-Length", "Vary", "Access-Control-Allow-Origin"}) {
      EXPECT_EQ(withHead.header(name), withGet.header(name)) << name;
    }
  }
  // The route runs for HEAD too; the length is that of the body left out.
  std::string bytes = answerRaw(get("/settings", "HEAD"));
  // Checked on the raw bytes, because the length must come from the body the handler made for HEAD
  // even though none of it is sent.
  EXPECT_NE(bytes.find("Content-Length: 13\r\n"), std::string::npos);  // "settings HEAD"
  // The blank line after the headers must be the very end; a stray body byte would be taken for
  // the start of the next answer on a kept connection.
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n"));
  bytes = answerRaw(get("/nothing", "HEAD"));
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 404 Not Found\r\n"));
  // The frame's own 404 text follows the same rule: it names the method, so it is one byte longer
  // than for GET.
  EXPECT_NE(bytes.find("Content-Length: 20\r\n"), std::string::npos);  // "Cannot HEAD /nothing"
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n"));
}
