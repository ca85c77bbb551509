/*
 * Decides what answers a request: the handler of a route, or a response filled in on the spot. The
 * dispatch first cuts the path out of the target, then compares a lower-cased copy of it with each
 * route pattern, while parameters are cut from the path as sent. Only GET and HEAD requests that
 * no route took go on to a binary search in the embedded files. The working strings are
 * thread-local buffers that the next request on the thread overwrites, so no result may point into
 * them.
 */
#include "http/webframe.h"

#include <algorithm>

#include "http/httptables.h"
#include "text/ascii.h"

namespace quarno {
namespace {

// Positions in webMethodNames, also used as bit numbers in the method masks; they must change
// together with the order of that array.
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
  // An unknown method name gives an empty mask, so the route takes no request and adds nothing to
  // "Allow".
  if (index < 0) return 0;
  unsigned methods = 1u << index;
  if (index == methodGet) methods |= 1u << methodHead;
  return methods;
}

// Lower-casing works byte for byte and slashes are cut only at the end, so an offset in `out` is
// the same offset in `path`; routeTakes relies on this. "/" stays as it is, but "//" becomes
// empty.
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
  // An earlier route may have filled in parameters before it failed to match.
  params.clear();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size()) {
    // A ':' opens a parameter only directly after a '/'; anywhere else it is an ordinary character
    // to compare.
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      std::size_t nameEnd = std::min(pattern.find('/', i), pattern.size());
      std::size_t valueEnd = std::min(matching.find('/', j), matching.size());
      if (valueEnd == j) return false;
      // For "/cmd/:cmd" and a sent "/CMD/Foo", i and j are both 5 and valueEnd is 8, which gives
      // "cmd" => "Foo" with its capitals kept.
      params.emplace_back(pattern.substr(i + 1, nameEnd - i - 1), sent.substr(j, valueEnd - j));
      i = nameEnd;
      j = valueEnd;
      continue;
    }
    if (j >= matching.size() || pattern[i] != matching[j]) return false;
    ++i;
    ++j;
  }
  // The pattern is used up; a path with characters left over, such as "/cmd/x/y" for "/cmd/:cmd",
  // isn't taken.
  return j == matching.size();
}

bool isValidElement(std::string_view element) {
  return !element.empty() && element != "." && element != "..";
}

}  // namespace

std::string_view pathOfTarget(std::string_view target) {
  // Absolute form: "http://host:8000/x?y" => "/x"
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (startsWithIgnoringCase(target, scheme)) {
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

FileLookup lookupFile(std::span<const EmbeddedFile> files, std::string_view requestPath) {
  // "/x" => "web/build/x"; "/" => "web/build"; "//x" => "web/build/x"
  thread_local std::string full;
  std::string_view rest = requestPath;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  full.assign("web/build");
  // For "//x" the rest still begins with a slash, which serves as the separator. A third slash
  // would leave an empty element, which the check below turns into notFound.
  if (rest.empty() || rest.front() != '/') full.push_back('/');
  full.append(rest);
  while (full.size() > 1 && full.back() == '/') full.pop_back();

  for (std::size_t start = 0; start <= full.size();) {
    std::size_t end = std::min(full.find('/', start), full.size());
    if (!isValidElement(std::string_view(full).substr(start, end - start))) return {};
    start = end + 1;
  }

  auto byPath = [](const EmbeddedFile& file, std::string_view path) { return file.path < path; };
  auto findFile = [&](std::string_view path) -> const EmbeddedFile* {
    // The binary search needs `files` sorted by path in the same byte order as this comparison.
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
  // The first path not less than "web/build/static/" is the first file under that directory, if
  // there is one. The added slash keeps a sibling such as "web/build/static2/a" from counting.
  auto below = std::lower_bound(files.begin(), files.end(), std::string_view(full), byPath);
  if (below == files.end() || !below->path.starts_with(full)) return {};
  full.append("index.html");
  if (const EmbeddedFile* index = findFile(full)) return fileLookup(*index);
  return {FileLookup::forbidden, {}, {}};
}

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
    std::string_view requested = request.header("Access-Control-Request-Headers");
    if (!requested.empty()) response.setHeader("Access-Control-Allow-Headers", requested);
    response.setStatus(204);
    return nullptr;
  }
  // Set before the routes are tried, so that handlers' answers, files and the error answers below
  // start out with both headers.
  response.addVary("Origin");
  response.setHeader("Access-Control-Allow-Origin", "*");

  // Routes, in the order of the table.
  thread_local std::string matching;
  writeMatchingPath(matching, request.path);
  unsigned otherMethods = 0;
  for (const WebRoute& route : router.routes) {
    if (!routeTakes(route.path, matching, request.path, request.params)) continue;
    unsigned methods = routeMethods(route);
    // The first route that fits both path and method wins, and request.params keeps what
    // routeTakes just cut. A route that fits only the path doesn't end the search, since a later
    // one may take the method.
    if (methods & (1u << method)) return &route.handler;
    otherMethods |= methods;
  }
  // The last route tried may have left parameters behind, though no route took the request.
  request.params.clear();

  // Stage: dashboard files, for GET and HEAD.
  if (method == methodGet || method == methodHead) {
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
    response.setStatus(404);
  }

  // No taker left.
  if (otherMethods != 0) {
    // A POST to a path that only a GET route knows has bits 0 and 1 set here, which gives "GET,
    // HEAD".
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
  std::string body = "Cannot ";
  body.append(request.method).append(" ").append(request.path);
  response.setStatus(404);
  response.text(std::move(body));
  return nullptr;
}

WebDispatch dispatcher(const WebRouter& router) {
  return
      [&router](WebRequest& request, WebResponse& response) { return dispatch(router, request, response); };
}

}  // namespace quarno
