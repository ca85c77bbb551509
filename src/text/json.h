#pragma once
// The system's JSON form: compact, members in record order, and strings escaped so that the
// text is safe to embed in HTML and always valid UTF-8. And the one way JSON is read: the
// members of an object applied to named fields of a record (fields.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "text/fields.h"

namespace quarno {

// Appends `text` as a JSON string. Escapes: \" \\ \n \r \t, other controls as \u00XX,
// < > & as \u003c \u003e \u0026, U+2028/U+2029, and every byte that is not part of
// well-formed UTF-8 as \ufffd (one per byte). Everything else is copied as is.
//   A&B => "A\u0026B"     a\xffb => "a\ufffdb"
void writeJsonString(std::string& out, std::string_view text);

// Builds one JSON object on one line, members in the order they are added.
//   JsonObjectWriter json;
//   json.boolean("a", true).integer("n", -3).string("s", "A&B");
//   json.finish() => {"a":true,"n":-3,"s":"A\u0026B"}
class JsonObjectWriter {
 public:
  JsonObjectWriter& boolean(std::string_view key, bool value);
  JsonObjectWriter& integer(std::string_view key, std::int64_t value);
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& null(std::string_view key);
  // A value that is already JSON text, such as a number from jsonNumber().
  JsonObjectWriter& raw(std::string_view key, std::string_view json);
  // The object's text; the writer is spent afterwards.
  std::string finish();

 private:
  void key(std::string_view key);
  std::string out_ = "{";
};

enum class JsonReadError {
  malformed,  // not exactly one well-formed JSON value: no field was changed
  mismatch,   // a member's value doesn't fit its field, or the value is neither an object nor
              // null: the other members were applied
};

struct JsonReadFailure {
  JsonReadError error;
  std::string message;  // e.g. "syntax error at line 1, column 6"
};

// Applies the members of the JSON object in `text` to `fields`, in the order of the text (so a
// repeated key is applied again):
// - a key selects its field by selectField (fields.h);
// - members that select no field are skipped, and null leaves a field as it is;
// - a boolean field takes true/false, a text field a string, an integer field a number written
//   without fraction or exponent that fits 64-bit signed; anything else is a mismatch;
// - strings are decoded; a lone surrogate escape and every byte that is not well-formed UTF-8
//   become U+FFFD.
// A top-level null changes nothing and succeeds. Text that is not one well-formed value (empty,
// cut short, a leading byte-order mark, text after the value) changes nothing.
//   {"ConAlias":"Lab","ConAlertVal":"x"} => ConAlias = Lab, mismatch
//   {"ConAlertVal":2.5}                  => mismatch, nothing changed
//   {"ConAlias":"Lab"                    => malformed, nothing changed
std::expected<void, JsonReadFailure> applyJsonObject(std::string_view text,
                                                     std::span<const RecordField> fields);

}  // namespace quarno
