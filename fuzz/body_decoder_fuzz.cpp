// Fuzzes the decoder of posted settings bodies. An input is the content type, a line feed, the
// content encoding, a line feed and the body. For every input: no crash, no sanitizer report
// and no unbounded memory (libFuzzer's -rss_limit_mb); a failure is one line and leaves the
// record as it was; a type that names no decoder fails with "Unprocessable Entity"; and an
// uncompressed JSON body decodes exactly as the settings reader reads it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bodydecode.h"
#include "app/models.h"

using namespace quarno;

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "body decoder broke a rule: %s\n", what);
  std::abort();
}

// Cuts the input at its first line feed; without one, the whole input is the line.
std::string_view line(std::string_view& input) {
  std::size_t end = input.find('\n');
  std::string_view first = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return first;
}

// A record whose every field differs from its zero value, so that every change shows.
Settings sentinel() { return {true, "uid", "dev", "alias", true, 7, -7, 77}; }

std::string lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view contentType = line(input);
  std::string_view contentEncoding = line(input);
  std::string_view body = input;

  Settings record = sentinel();
  auto decoded = decodeSettingsBody(contentType, contentEncoding, body, record);
  if (!decoded) {
    require(!decoded.error().empty(), "a failure has a text");
    require(decoded.error().find('\n') == std::string::npos, "a failure is one line");
    require(record == sentinel(), "a failure changes nothing");
  }

  // Types without "+" and ";" are chosen by their beginning alone.
  std::string type = lower(contentType);
  if (type.find_first_of("+;") == std::string::npos) {
    bool known = type.starts_with("application/json") ||
                 type.starts_with("application/x-www-form-urlencoded") ||
                 type.starts_with("multipart/form-data") || type.starts_with("text/xml") ||
                 type.starts_with("application/xml");
    if (!known) require(!decoded && decoded.error() == "Unprocessable Entity", "an unknown type fails");
    bool compressed = contentEncoding == "gzip" || contentEncoding == "deflate" || contentEncoding == "br" ||
                      contentEncoding == "brotli";
    if (type.starts_with("application/json") && !compressed) {
      Settings read = sentinel();
      auto applied = applySettingsJson(body, read);
      require(applied.has_value() == decoded.has_value(), "JSON fails exactly when the reader fails");
      if (applied) require(read == record, "JSON decodes as the reader reads it");
    }
  }
  return 0;
}
