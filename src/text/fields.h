#pragma once
// A record's fields by name: how the readers of settings.json, of posted forms and of posted
// XML documents find the field that a member, a form field or an element names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarno {

// A field of a record that a reader may set, by its name (ASCII).
struct RecordField {
  std::string_view name;
  std::variant<bool*, std::string*, std::int64_t*> target;
};

// The field that a name selects: the field of exactly that name, else the one whose name
// equals it under Unicode case folding (ASCII letters in any case; U+017F counts as s, U+212A
// as k). Names that select no field are for the reader to skip.
//   "ConEn" => ConEn   "conen", "CONEN" => ConEn   "Con En", "ConEn " => none
std::optional<std::size_t> selectField(std::string_view name, std::span<const RecordField> fields);

}  // namespace quarno
