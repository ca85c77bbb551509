/*
 * Answers two lookups, a status to its phrase and a file name to its content type, by binary
 * search over arrays built at compile time. Both searches rely on rows in ascending order of their
 * key, and both check the row they land on, since the search gives the nearest place even for an
 * absent key. The views returned point into string literals, which live for the whole run, so a
 * caller may keep them without copying. Nothing here changes at run time, so threads can look
 * things up together without a lock.
 */
#include "http/httptables.h"

#include <algorithm>
#include <iterator>

namespace quarno {
namespace {

// Also serves as the search key, with an empty type, so that one comparison fits both sides of the
// search.
struct TypeOfExtension {
  // Without the dot and in lower case. Letters are compared as they are, so "JPG" does not match
  // "jpg" and gets the fallback type.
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
// Orders by the extension alone, byte by byte: digits come before letters, and a prefix before the
// longer word, as in "js", "json", "jsonld". The compile-time check and the lookup share it, so
// the order that is checked is the order that is searched.
constexpr auto byExtension = [](const TypeOfExtension& a, const TypeOfExtension& b) {
  return a.extension < b.extension;
};
// A row added or dropped stops the build until this number is changed with it.
static_assert(std::size(contentTypes) == 105);
// A row in the wrong place could make the binary search miss entries, so it stops the build. Equal
// neighbours pass; the lookup would then give the first of them.
static_assert(std::is_sorted(std::begin(contentTypes), std::end(contentTypes), byExtension));

struct StatusReason {
  int status;
  std::string_view reason;
};
// Keep the rows ascending by status, as reasonPhrase() searches by halves. Gaps are allowed: 306
// has no row and gets an empty phrase.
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

}  // namespace

std::string_view reasonPhrase(int status) {
  // Gives the first row whose status is not below the one asked for: 404 lands on its own row, 306
  // on the row of 307, and 600 on the end, which must not be dereferenced.
  auto it = std::lower_bound(std::begin(reasons), std::end(reasons), status,
                             [](const StatusReason& r, int s) { return r.status < s; });
  return it != std::end(reasons) && it->status == status ? it->reason : std::string_view{};
}

std::string_view contentTypeOfFile(std::string_view fileName) {
  // The last dot counts, so "a.tar.gz" is looked up as "gz". A directory part is not cut off:
  // "v1.2/readme" gives "2/readme", which has no row.
  std::size_t dot = fileName.rfind('.');
  // Must come before the cut below: npos + 1 wraps to 0, and a file named just "css" would pass
  // for a style sheet.
  if (dot == std::string_view::npos) return {};
  // For a name ending in a dot, dot + 1 equals the size, which substr allows; the empty key
  // matches no row and gets the fallback.
  TypeOfExtension key{fileName.substr(dot + 1), {}};
  auto it = std::lower_bound(std::begin(contentTypes), std::end(contentTypes), key, byExtension);
  // The search may land on a neighbour: "jpe" stops at "jpeg", which the equality test rejects.
  if (it != std::end(contentTypes) && it->extension == key.extension) return it->type;
  return "application/octet-stream";
}

std::size_t contentTypeCount() { return std::size(contentTypes); }

}  // namespace quarno
