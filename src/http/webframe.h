#pragma once
// The web server's frame: the route table, and the dispatch of a request through the stages
// and routes in order, the dashboard files included.
//
// Order of dispatch: the cross-origin stage, then the routes in the order of the table, then
// the dashboard-file stage; with no taker left, 405 (with "Allow") or 404 "Cannot GET /x".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "http/webcall.h"

namespace quarno {

// The nine methods that the server accepts, in the order of the "Allow" header.
inline constexpr std::string_view webMethodNames[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                      "CONNECT", "OPTIONS", "TRACE", "PATCH"};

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

// The dispatch of `router` in the form the server takes; `router` must outlive it.
WebDispatch dispatcher(const WebRouter& router);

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

}  // namespace quarno
