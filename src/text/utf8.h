#pragma once
// UTF-8: where a well-formed sequence ends, and the repair of text that is not well-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarno {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the byte there
// doesn't start one (or `at` is past the end). Overlong forms, surrogates and code points
// beyond U+10FFFF are not well-formed.
//   ("a", 0) => 1   ("\xC3\xA9", 0) => 2   ("\xC0\xAF", 0), ("\xED\xA0\x80", 0) => 0
std::size_t wellFormedUtf8Length(std::string_view text, std::size_t at);

// Replaces every byte that is not part of well-formed UTF-8 with U+FFFD.
//   a\xffb => a\u{fffd}b      \xed\xa0\x80 => three U+FFFD
void sanitizeUtf8(std::string& text);

}  // namespace quarno
