// Fuzzes the settings reader. For every text: no crash and no sanitizer report; a text that is
// not well-formed leaves the record untouched; otherwise a field changes only when a member for
// it had the right type, and then it holds the last such member's value. A second, plain event
// handler over the same parser tells what the members are.

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/models.h"
#include "text/json.h"
#include "text/utf8.h"

using namespace quarno;

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "settings reader broke a rule: %s\n", what);
  std::abort();
}

struct Other {};  // an object, an array, or a number that fits no integer field
using Value = std::variant<std::monostate, bool, std::string, std::int64_t, Other>;
struct Member {
  std::string key;
  Value value;
};

// Collects the top-level object's members as the parser reports them, undecorated: raw keys
// and strings, no case folding, no repair.
class Collector {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (depth == 0)
      isObject = true;
    else
      value(Other{});
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return --depth, true; }
  bool on_array_begin(error_code&) { return value(Other{}), ++depth, true; }
  bool on_array_end(std::size_t, error_code&) { return --depth, true; }
  bool on_key_part(string_view s, std::size_t, error_code&) { return key.append(s), true; }
  bool on_key(string_view s, std::size_t, error_code&) {
    key.append(s);
    if (members()) pending = std::move(key);
    key.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) { return text.append(s), true; }
  bool on_string(string_view s, std::size_t, error_code&) {
    text.append(s);
    value(std::move(text));
    text.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) { return value(i), true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return value(Other{}), true; }
  bool on_double(double, string_view, error_code&) { return value(Other{}), true; }
  bool on_bool(bool b, error_code&) { return value(b), true; }
  bool on_null(error_code&) { return value(std::monostate{}), true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool isObject = false;
  bool isNull = false;
  std::vector<Member> found;

 private:
  bool members() const { return isObject && depth == 1; }
  void value(Value v) {
    if (depth == 0 && std::holds_alternative<std::monostate>(v)) isNull = true;
    if (members()) found.push_back({pending, std::move(v)});
  }
  std::size_t depth = 0;
  std::string key, text, pending;
};

std::optional<Collector> members(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 256;
  boost::json::basic_parser<Collector> parser(options);
  boost::json::error_code error;
  std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (error || used != text.size()) return std::nullopt;
  return std::move(parser.handler());
}

// Case folding onto the ASCII field names, written out differently from the reader's.
std::string folded(std::string key) {
  for (auto [from, to] : {std::pair<std::string_view, char>{"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}})
    for (auto at = key.find(from); at != std::string::npos; at = key.find(from))
      key.replace(at, from.size(), 1, to);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool wellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0, n; i < text.size(); i += n)
    if ((n = wellFormedUtf8Length(text, i)) == 0) return false;
  return true;
}

// Stands for a string that the plain parse sees with broken UTF-8.
constexpr std::string_view unchecked = "\x01unchecked";

// A record whose every field differs from its zero value, so that every change shows.
Settings sentinel() { return {true, "uid", "dev", "alias", true, 7, -7, 77}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings record = sentinel();
  std::string message;
  auto result = applySettingsJson(text, record, &message);
  require(result.has_value() == message.empty(), "a failure carries a message, success none");

  if (!result && result.error() == SettingsError::malformed) {
    require(record == sentinel(), "a text that is not well-formed changes nothing");
    return 0;
  }
  for (const std::string* field : {&record.ConUID, &record.ConDev, &record.ConAlias})
    require(wellFormedUtf8(*field), "texts are well-formed UTF-8");

  // Without lone surrogate escapes, which the reader repairs, the plain parse sees the same text.
  auto plain = members(text);
  if (!plain) return 0;

  Settings expected = sentinel();
  bool mismatch = !plain->isObject && !plain->isNull;
  auto apply = [&](const Member& member, std::string_view name, auto& field) {
    if (folded(member.key) != folded(std::string(name))) return;
    using Field = std::remove_reference_t<decltype(field)>;
    if (std::holds_alternative<std::monostate>(member.value)) return;
    if (const Field* value = std::get_if<Field>(&member.value)) {
      if constexpr (std::is_same_v<Field, std::string>) {
        field = wellFormedUtf8(*value) ? *value : std::string(unchecked);
      } else {
        field = *value;
      }
    } else {
      mismatch = true;
    }
  };
  for (const Member& member : plain->found) {
    apply(member, "ConEn", expected.ConEn);
    apply(member, "ConUID", expected.ConUID);
    apply(member, "ConDev", expected.ConDev);
    apply(member, "ConAlias", expected.ConAlias);
    apply(member, "ConAlert", expected.ConAlert);
    apply(member, "ConAlertVal", expected.ConAlertVal);
    apply(member, "ConAlertSens", expected.ConAlertSens);
    apply(member, "ConAlertTimeout", expected.ConAlertTimeout);
  }
  // A string with broken UTF-8 arrives repaired: its field was only checked for well-formed UTF-8.
  if (expected.ConUID == unchecked) expected.ConUID = record.ConUID;
  if (expected.ConDev == unchecked) expected.ConDev = record.ConDev;
  if (expected.ConAlias == unchecked) expected.ConAlias = record.ConAlias;

  require(result.has_value() == !mismatch, "a mismatch is reported exactly when there is one");
  require(record == expected, "each field holds its last member of the right type");
  return 0;
}
