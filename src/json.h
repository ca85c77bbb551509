#pragma once
// The system's JSON form: compact, members in record order, and strings escaped so that the
// text is safe to embed in HTML and always valid UTF-8.

#include <string>
#include <string_view>

namespace quarno {

// Appends `text` as a JSON string. Escapes: \" \\ \n \r \t, other controls as \u00XX,
// < > & as \u003c \u003e \u0026, U+2028/U+2029, and every byte that is not part of
// well-formed UTF-8 as \ufffd (one per byte). Everything else is copied as is.
//   A&B => "A\u0026B"     a\xffb => "a\ufffdb"
void writeJsonString(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the byte there
// doesn't start one.
std::size_t wellFormedUtf8Length(std::string_view text, std::size_t at);

}  // namespace quarno
