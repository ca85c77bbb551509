/*
 * Turns a request into either a route handler to run or a response that is already complete.
 * Dispatch checks the method, cuts the path from the target, answers OPTIONS itself, then tries
 * the routes in table order, the embedded files for GET and HEAD, and last a 405 or 404. Routes
 * are matched against a lower-cased path without trailing slashes, while parameters and file
 * lookups use the path as sent. A response holds a status, a body that is either owned or a view
 * of bytes kept elsewhere, and header slots that are reused after clear().
 */
#include "webframe.h"

#include <algorithm>
#include <array>
#include <exception>

namespace quarno {
namespace {

// These positions must agree with the order of webMethodNames, because dispatch compares them with
// the index that methodIndex finds there.
constexpr int methodGet = 0;
constexpr int methodHead = 1;
constexpr int methodOptions = 6;

// The index of a method in webMethodNames, or -1.
int methodIndex(std::string_view method) {
  for (int i = 0; i < static_cast<int>(std::size(webMethodNames)); ++i) {
    if (webMethodNames[i] == method) return i;
  }
  return -1;
}

// The methods a route takes, one bit per index of webMethodNames; GET takes HEAD as well.
unsigned routeMethods(const WebRoute& route) {
  int index = methodIndex(route.method);
  // A method that isn't in webMethodNames gives no bits, so its route never takes a request and
  // adds nothing to an Allow header.
  if (index < 0) return 0;
  unsigned methods = 1u << index;
  if (index == methodGet) methods |= 1u << methodHead;
  return methods;
}

// Only A to Z change, whatever the locale, and the length of a string stays the same.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Offsets in the result are the same as in `path`, since bytes are lowered one for one and only
// trailing slashes are cut; routeTakes relies on this. A lone "/" stays, while "//" becomes empty.
// "/CMD/~G/" => "/cmd/~g"
void writeMatchingPath(std::string& out, std::string_view path) {
  out.assign(path);
  for (char& c : out) c = lowerAscii(c);
  if (out.size() > 1) {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
}

// Whether the route's path takes the matching path; fills `params` with the parameters cut
// from `sent` (the path as sent) at the same places.
bool routeTakes(std::string_view pattern, std::string_view matching, std::string_view sent,
                std::vector<std::pair<std::string_view, std::string_view>>& params) {
  params.clear();
  // i walks the pattern and j both forms of the path. For "/cmd/:cmd" and the sent path
  // "/CMD/~G/", the colon is met at i = 5 and j = 5, the value ends at 7, and the parameter cmd
  // becomes "~G" with its case kept; the loop ends with i = 9 and j = 7.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size()) {
    // A colon starts a parameter only right after a slash; anywhere else it is literal text.
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      std::size_t nameEnd = std::min(pattern.find('/', i), pattern.size());
      std::size_t valueEnd = std::min(matching.find('/', j), matching.size());
      // An empty value is refused, so "/a/:x/b" doesn't take "/a//b".
      if (valueEnd == j) return false;
      params.emplace_back(pattern.substr(i + 1, nameEnd - i - 1), sent.substr(j, valueEnd - j));
      i = nameEnd;
      j = valueEnd;
      continue;
    }
    // The path is already lower-cased but the pattern isn't, so the fixed text of a route must be
    // written in lower case, and without a trailing slash unless it is "/" itself.
    if (j >= matching.size() || pattern[i] != matching[j]) return false;
    ++i;
    ++j;
  }
  // The whole path must be used up: "/uptime" doesn't take "/uptime/x".
  return j == matching.size();
}

struct TypeOfExtension {
  std::string_view extension;
  std::string_view type;
};

// Common web server assignments, sorted by extension. "map" and "webmanifest" are missing on
// purpose: they go out as application/octet-stream.
constexpr TypeOfExtension contentTypes[] = {
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"apk", "application/vnd.android.package-archive"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"der", "application/x-x509-ca-cert"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ear", "application/java-archive"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htc", "text/x-component"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"jng", "image/x-jng"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"kar", "audio/midi"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/x-m4a"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mml", "text/mathml"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-x509-ca-cert"},
    {"pl", "application/x-perl"},
    {"pm", "application/x-perl"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-redhat-package-manager"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"shtml", "text/html"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tk", "application/x-tcl"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"war", "application/java-archive"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xpi", "application/x-xpinstall"},
    {"xspf", "application/xspf+xml"},
    {"zip", "application/zip"},
};
// The compile-time check and the search in contentTypeOfFile share this order, as a binary search
// only works on a table sorted by the same comparison.
constexpr auto byExtension = [](const TypeOfExtension& a, const TypeOfExtension& b) {
  return a.extension < b.extension;
};
// This count has to change along with the table. The next check stops the build when an entry is
// out of order, which could make the search miss it.
static_assert(std::size(contentTypes) == 105);
static_assert(std::is_sorted(std::begin(contentTypes), std::end(contentTypes), byExtension));

struct StatusReason {
  int status;
  std::string_view reason;
};
// Keep these in ascending order of status, since reasonPhrase uses a binary search. A status that
// isn't listed, such as 306, gets an empty phrase.
constexpr StatusReason reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// An empty element comes from a doubled slash. With "." and ".." refused as well, lookupFile never
// has to resolve a path, only compare it.
bool isValidElement(std::string_view element) { return !element.empty() && element != "." && element != ".."; }

}  // namespace

std::string_view reasonPhrase(int status) {
  auto it = std::lower_bound(std::begin(reasons), std::end(reasons), status,
                             [](const StatusReason& r, int s) { return r.status < s; });
  return it != std::end(reasons) && it->status == status ? it->reason : std::string_view{};
}

// An unknown name gives an empty view. As routeTakes refuses empty values, an empty result after a
// route has matched means that its pattern has no such parameter.
std::string_view WebRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// Sets the body alone; the status and the content type stay as they were, which is why json() sets
// both itself.
void WebResponse::text(std::string body) {
  ownedBody_ = std::move(body);
  isStatic_ = false;
}

void WebResponse::json(std::string jsonText) {
  text(std::move(jsonText));
  setContentType("application/json");
  status_ = 200;
}

// Only a view is kept, so the bytes must outlive the response's use of them. Dispatch passes
// string literals and embedded file data.
void WebResponse::staticBytes(std::string_view body) {
  ownedBody_.clear();
  staticBody_ = body;
  isStatic_ = true;
}

void WebResponse::sendStatus(int status) {
  status_ = status;
  // A body set earlier is kept; only an empty one is filled with the phrase, so 403 on an empty
  // response gives "Forbidden".
  if (body().empty()) staticBytes(reasonPhrase(status));
}

void WebResponse::setContentType(std::string_view type) {
  if (type.empty()) {
    removeHeader("Content-Type");
  } else {
    setHeader("Content-Type", type);
  }
}

// Only the first headerCount_ slots are live; those behind them are left from clear() or
// removeHeader(). Names are compared without regard to case, and a replaced value keeps the place
// and the spelling of the name that was set first.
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
      // The rotation keeps the order of the other headers and parks the removed slot just behind
      // the live ones, where setHeader can reuse it. Removing B from A, B, C leaves A, C, B with a
      // count of 2.
      std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(i),
                  headers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  headers_.begin() + static_cast<std::ptrdiff_t>(headerCount_));
      --headerCount_;
      return;
    }
  }
}

// The view points into a header slot, so a later setHeader or removeHeader can change or
// invalidate it.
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
    // In "Origin, Accept" start takes the values 0, 7 and 15: the last item ends at the size, 14,
    // and the step past it ends the loop.
    std::size_t end = std::min(vary.find(',', start), vary.size());
    std::string_view item = vary.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (equalsIgnoringCase(item, name)) return;
    start = end + 1;
  }
  // The list is copied first because `vary` is a view of the very string that setHeader is about
  // to overwrite.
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

// Drops the type and body the handler may have set, but keeps other headers, such as those
// dispatch added. The body has to be empty for sendStatus to fill in its phrase. Status 404 gives
// "Not Found" even if the failure has a text; status 0 with a text gives 500 and that text; other
// values, such as 600, give 500 with "Internal Server Error".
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

// Adapts a function that has its answer at once to the handler form: it fills the response, and
// its result finishes the call before the handler returns.
WebHandler answerNow(std::function<WebResult(const WebRequest&, WebResponse&)> answer) {
  return [answer = std::move(answer)](WebCall call) { call.finish(answer(call.request(), call.response())); };
}

// The result is a view into `target` or the literal "/", so it must not be used after the target's
// text is gone. Nothing is percent-decoded.
std::string_view pathOfTarget(std::string_view target) {
  // Absolute form: "http://host:8000/x?y" => "/x"
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      std::size_t slash = target.find_first_of("/?#", scheme.size());
      if (slash == std::string_view::npos || target[slash] != '/') return "/";
      target.remove_prefix(slash);
      break;
    }
  }
  return target.substr(0, std::min(target.find_first_of("?#"), target.size()));
}

std::string matchingPath(std::string_view path) {
  std::string out;
  writeMatchingPath(out, path);
  return out;
}

// `files` must be sorted by path in byte order, since both searches below are binary. The views
// returned point into the embedded files and not into `full`, so the next call on the same thread
// leaves them intact.
FileLookup lookupFile(std::span<const EmbeddedFile> files, std::string_view requestPath) {
  // "/x" => "web/build/x"; "/" => "web/build"; "//x" => "web/build/x"
  thread_local std::string full;
  std::string_view rest = requestPath;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  full.assign("web/build");
  if (rest.empty() || rest.front() != '/') full.push_back('/');
  full.append(rest);
  while (full.size() > 1 && full.back() == '/') full.pop_back();

  for (std::size_t start = 0; start <= full.size();) {
    std::size_t end = std::min(full.find('/', start), full.size());
    // One bad element rejects the whole path, so "/a//b" and "/../x" find nothing.
    if (!isValidElement(std::string_view(full).substr(start, end - start))) return {};
    start = end + 1;
  }

  auto byPath = [](const EmbeddedFile& file, std::string_view path) { return file.path < path; };
  auto findFile = [&](std::string_view path) -> const EmbeddedFile* {
    auto it = std::lower_bound(files.begin(), files.end(), path, byPath);
    return it != files.end() && it->path == path ? &*it : nullptr;
  };
  auto fileLookup = [](const EmbeddedFile& file) {
    std::string_view name = file.path.substr(file.path.rfind('/') + 1);
    return FileLookup{FileLookup::file, name, file.data};
  };

  if (const EmbeddedFile* file = findFile(full)) return fileLookup(*file);

  // A directory is any prefix that has files under it.
  full.push_back('/');
  // Paths with a common prefix are neighbours in the sorted list, so the first entry not below
  // "web/build/img/" shows whether that directory has files. The added slash keeps
  // "web/build/img2/a.png" from counting.
  auto below = std::lower_bound(files.begin(), files.end(), std::string_view(full), byPath);
  if (below == files.end() || !below->path.starts_with(full)) return {};
  full.append("index.html");
  if (const EmbeddedFile* index = findFile(full)) return fileLookup(*index);
  // The directory exists but has no index.html; dispatch answers this with 403 instead of 404.
  return {FileLookup::forbidden, {}, {}};
}

// Only the text after the last dot counts, and its case matters: "app.js.map" is looked up as
// "map" and gets the fallback type. A name without a dot gives an empty type, on which
// setContentType removes the header.
std::string_view contentTypeOfFile(std::string_view fileName) {
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  TypeOfExtension key{fileName.substr(dot + 1), {}};
  auto it = std::lower_bound(std::begin(contentTypes), std::end(contentTypes), key, byExtension);
  if (it != std::end(contentTypes) && it->extension == key.extension) return it->type;
  return "application/octet-stream";
}

std::size_t contentTypeCount() { return std::size(contentTypes); }

// A null result means the response is complete; otherwise the caller runs the handler. The pointer
// refers into router.routes, and the parameters are views of the route's pattern and of the
// request's path, so these must stay unchanged while the handler needs them.
const WebHandler* dispatch(const WebRouter& router, WebRequest& request, WebResponse& response) {
  // Only the nine methods, written in capitals; no stage runs for others.
  int method = methodIndex(request.method);
  if (method < 0) {
    response.setStatus(400);
    response.staticBytes("Invalid http method");
    return nullptr;
  }
  request.path = pathOfTarget(request.target);
  request.params.clear();

  // Stage: cross-origin handling. Every OPTIONS request ends here.
  if (method == methodOptions) {
    response.addVary("Origin");
    response.addVary("Access-Control-Request-Method");
    response.addVary("Access-Control-Request-Headers");
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    // The header names asked for are echoed back, so each of them is allowed; without any, the
    // header is left out.
    std::string_view requested = request.header("Access-Control-Request-Headers");
    if (!requested.empty()) response.setHeader("Access-Control-Allow-Headers", requested);
    response.setStatus(204);
    return nullptr;
  }
  // Set ahead of routing so that handlers, files and error answers all carry both headers.
  response.addVary("Origin");
  response.setHeader("Access-Control-Allow-Origin", "*");

  // Routes, in the order of the table.
  thread_local std::string matching;
  writeMatchingPath(matching, request.path);
  unsigned otherMethods = 0;
  for (const WebRoute& route : router.routes) {
    if (!routeTakes(route.path, matching, request.path, request.params)) continue;
    unsigned methods = routeMethods(route);
    if (methods & (1u << method)) return &route.handler;
    // A path that fits with the wrong method doesn't end the search, as a later route may take it.
    // With GET and POST on "/settings", a DELETE collects GET, HEAD and POST for the Allow header.
    otherMethods |= methods;
  }
  // Routes that failed halfway or had another method may have left parameters behind.
  request.params.clear();

  // Stage: dashboard files, for GET and HEAD.
  if (method == methodGet || method == methodHead) {
    // The path as sent is used here, so file names are matched with their case.
    FileLookup found = lookupFile(router.files, request.path);
    if (found.kind == FileLookup::file) {
      response.setContentType(contentTypeOfFile(found.name));
      response.staticBytes(found.data);
      return nullptr;
    }
    if (found.kind == FileLookup::forbidden) {
      response.sendStatus(403);
      return nullptr;
    }
    // This isn't final: if a route had the path under another method, the 405 below replaces it,
    // as for a GET of "/con/create", which only takes POST.
    response.setStatus(404);
  }

  // No taker left.
  if (otherMethods != 0) {
    std::string allow;
    for (std::size_t i = 0; i < std::size(webMethodNames); ++i) {
      if (otherMethods & (1u << i)) {
        if (!allow.empty()) allow += ", ";
        allow += webMethodNames[i];
      }
    }
    response.setHeader("Allow", allow);
    response.text({});
    response.sendStatus(405);
    return nullptr;
  }
  // The path is shown as sent but without its query: a GET of "/Nope?x=1" gives "Cannot GET
  // /Nope".
  std::string body = "Cannot ";
  body.append(request.method).append(" ").append(request.path);
  response.setStatus(404);
  response.text(std::move(body));
  return nullptr;
}

}  // namespace quarno
