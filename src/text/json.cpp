/*
 * Writes JSON objects into one string and reads a JSON object into fields given as pointers. When
 * writing, each member passes through key, which adds the comma and the escaped name, and its
 * value follows; finish closes the object and hands the string over, so it comes last. When
 * reading, applyJsonObject repairs surrogate escapes in a copy and lets the parser feed
 * MemberHandler, which stages values until the whole text has been parsed. Malformed text
 * therefore changes no field, while a mismatch is reported after the members that do fit are
 * stored.
 */
#include "text/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "text/hexdigits.h"
#include "text/utf8.h"

namespace quarno {

void writeJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          appendHexByte(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            appendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = wellFormedUtf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      // Steps over the one bad byte only, so a well-formed character right behind it is kept.
      ++i;
    } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The mask drops the last bit so that one test
      // catches both; older JavaScript takes them for line ends inside a string literal.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
  return raw(name, value ? "true" : "false");
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view name, std::int64_t value) {
  // The longest value, -9223372036854775808, has 20 characters, so to_chars can't run out of room
  // and its error code needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view name, std::string_view value) {
  key(name);
  writeJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view name) { return raw(name, "null"); }

// The value goes in unchecked and unescaped, so it must be exactly one complete JSON value.
JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  out_ += json;
  return *this;
}

std::string JsonObjectWriter::finish() {
  out_ += '}';
  // Moves the buffer out, so the writer can't be used for another object afterwards.
  return std::move(out_);
}

void JsonObjectWriter::key(std::string_view name) {
  // A length of 1 means that only the opening brace is there, so the first member gets no comma.
  // Repeated names aren't noticed.
  if (out_.size() > 1) out_ += ',';
  writeJsonString(out_, name);
  out_ += ':';
}

namespace {

// Nesting deeper than this is refused as malformed. The parser recurses once per level, and the
// web handlers parse on their own threads' stacks; no record of ours nests at all.
constexpr std::size_t maxDepth = 256;

// Gives -1 if fewer than four characters are left or one isn't a hex digit. "00e9" => 14 * 16 + 9
// = 233.
int hexValue(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The parser refuses unpaired surrogate escapes; they are to read as U+FFFD instead. Rewrites
// each one to \ufffd in place (same length, so error offsets stay true). Escaped backslashes
// and text outside strings are left alone.
//   "\ud800\ud83d\ude00\udc00" => "\ufffd\ud83d\ude00\ufffd"
void fixLoneSurrogates(std::string& text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a one-character escape such as \\ or \"
      continue;
    }
    int unit = hexValue(text, i + 2);
    if (unit < 0) {
      ++i;  // a broken \u escape: the parser reports it
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // With the high surrogate's backslash at 0, the next escape must have its backslash at 6,
      // its u at 7 and its digits at 8 to 11.
      bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      int low = paired ? hexValue(text, i + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
      text.replace(i + 2, 4, "fffd");
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text.replace(i + 2, 4, "fffd");
    }
    // Together with the loop's own step this passes the six characters of one escape.
    i += 5;
  }
}

using FieldValue = std::variant<bool, std::string, std::int64_t>;

// Receives the parser's events. Values of the top-level object's members are staged per field
// and applied only once the whole text has proved well-formed.
class MemberHandler {
 public:
  // The parser requires these four limits of its handler; the largest size_t means no limit in
  // practice.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit MemberHandler(std::span<const RecordField> fields) : fields_(fields), staged_(fields.size()) {}

  // Every event returns true, which tells the parser to go on, so syntax is checked to the end
  // even after a mismatch.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (depth_ == 0)
      topIsObject_ = true;
    else
      valueOfKind("an object");
    // Raised only after valueOfKind, which must see the depth where the object itself stands: 1
    // for a member's value.
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    valueOfKind("an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }

  // The parser may deliver a key in pieces; on_key brings the last one.
  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (atMembers()) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (!atMembers()) return true;
    key_.append(part.data(), part.size());
    // Done on the joined key, since one character's bytes could be spread over two pieces.
    sanitizeUtf8(key_);
    // Stays in force until the next top-level key. An unknown name leaves it empty, and the
    // member's value is then ignored.
    selected_ = select(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (atMembers() && selectedHolds<std::string*>()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (atMembers() && selectedHolds<std::string*>()) {
      text_.append(part.data(), part.size());
      sanitizeUtf8(text_);
      // A repeated member overwrites the value staged before, so the last one wins.
      staged_[*selected_] = std::move(text_);
      text_.clear();
      return true;
    }
    valueOfKind("a string");
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t value, boost::json::string_view, boost::json::error_code&) {
    if (atMembers() && selectedHolds<std::int64_t*>())
      staged_[*selected_] = value;
    else
      valueOfKind("an integer");
    return true;
  }
  // The parser calls this only for integers above the signed maximum, from 9223372036854775808 on,
  // so no field could hold the value.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
    valueOfKind("an integer beyond the 64-bit signed range");
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) {
    valueOfKind("a number with a fraction, an exponent or beyond the 64-bit range");
    return true;
  }
  bool on_bool(bool value, boost::json::error_code&) {
    if (atMembers() && selectedHolds<bool*>())
      staged_[*selected_] = value;
    else
      valueOfKind("a boolean");
    return true;
  }
  // Null fits any field and leaves it as it was. A top-level null is no mismatch either: reading
  // succeeds and changes nothing.
  bool on_null(boost::json::error_code&) { return true; }

  // The parser needs these two to compile; comments stay refused, as the options don't allow them.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // Stores the staged values in their fields.
  void commit() const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!staged_[i]) continue;
      // The get can't throw: a value is staged only after selectedHolds has matched its type to
      // the field's pointer.
      std::visit(
          [&](auto* target) { *target = std::get<std::remove_pointer_t<decltype(target)>>(*staged_[i]); },
          fields_[i].target);
    }
  }

  const std::string& mismatch() const { return mismatch_; }

 private:
  // In [1] the number also stands at depth 1, but topIsObject_ is false there, so it isn't taken
  // for a member.
  bool atMembers() const { return topIsObject_ && depth_ == 1; }

  template <class Target>
  bool selectedHolds() const {
    return selected_ && std::holds_alternative<Target>(fields_[*selected_].target);
  }

  std::optional<std::size_t> select(std::string_view key) const { return selectField(key, fields_); }

  // A value of `kind` that no field takes here: at the top level it is a value other than an
  // object; as a member for a field it is a mismatch; elsewhere it doesn't matter.
  void valueOfKind(std::string_view kind) {
    // Keeps the first mismatch only.
    if (!mismatch_.empty()) return;
    if (depth_ == 0) {
      mismatch_ = "the JSON value is " + std::string(kind) + ", not an object";
    } else if (atMembers() && selected_) {
      mismatch_ = "member \"" + std::string(fields_[*selected_].name) + "\" can't take " + std::string(kind);
    }
  }

  std::span<const RecordField> fields_;
  std::vector<std::optional<FieldValue>> staged_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
  std::string text_;
  std::optional<std::size_t> selected_;
  std::string mismatch_;
};

JsonReadFailure malformed(std::string_view text, std::size_t offset, std::string_view reason) {
  std::string_view before = text.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t lineStart = before.rfind('\n');
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  return {JsonReadError::malformed, std::string(reason) + " at line " + std::to_string(line) + ", column " +
                                        std::to_string(offset - lineStart + 1)};
}

}  // namespace

std::expected<void, JsonReadFailure> applyJsonObject(std::string_view text,
                                                     std::span<const RecordField> fields) {
  // The parser skips nothing before the value that JSON doesn't allow, but say so plainly.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(malformed(text, 0, "byte order mark"));

  std::string prepared(text);
  fixLoneSurrogates(prepared);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD in the handler
  options.max_depth = maxDepth;
  boost::json::basic_parser<MemberHandler> parser(options, fields);
  boost::json::error_code error;
  // The false says that no more text follows, so a value cut short is an error here.
  std::size_t used = parser.write_some(false, prepared.data(), prepared.size(), error);
  if (error) return std::unexpected(malformed(text, used, error.message()));
  if (used != prepared.size()) return std::unexpected(malformed(text, used, "text after the JSON value"));

  // Comes before the mismatch check on purpose of order: with {"a":1,"b":[]} and two integer
  // fields, a is stored and the result still reports b.
  parser.handler().commit();
  if (!parser.handler().mismatch().empty())
    return std::unexpected(JsonReadFailure{JsonReadError::mismatch, parser.handler().mismatch()});
  return {};
}

}  // namespace quarno
