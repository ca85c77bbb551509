/*
 * Recognises well-formed UTF-8 one sequence at a time and repairs text by walking it with the same
 * test, so both functions agree on what is valid.
 */
#include "text/utf8.h"

#include <cstdint>

namespace quarno {

std::size_t wellFormedUtf8Length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) -> unsigned {
    // Past the end, 0x100 lies outside every range tested below, so a sequence that is cut short
    // gives 0 without a separate length check.
    return at + i < text.size() ? static_cast<std::uint8_t>(text[at + i]) : 0x100u;
  };
  auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    unsigned b = byte(i);
    return b >= low && b <= high;
  };
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  // The second byte is narrowed after four leads: E0 and F0 would otherwise allow overlong forms,
  // ED surrogates, and F4 code points above U+10FFFF.
  if (lead == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    return continuation(1) && continuation(2) ? 3 : 0;
  if (lead == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
  if (lead == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
  return 0;
}

void sanitizeUtf8(std::string& text) {
  std::size_t i = 0;
  for (std::size_t length; i < text.size() && (length = wellFormedUtf8Length(text, i)) > 0;) i += length;
  if (i == text.size()) return;  // the usual case: nothing to repair
  std::string clean = text.substr(0, i);
  while (i < text.size()) {
    std::size_t length = wellFormedUtf8Length(text, i);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";
      // Advancing one byte retests the rest: E2 82 61 becomes two U+FFFD and "a".
      ++i;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  text = std::move(clean);
}

}  // namespace quarno
