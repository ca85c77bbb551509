/*
 * Makes random UUIDs and brings written ones to lower case with hyphens. newUuid fills 16 bytes,
 * stamps version and variant on them, then writes them as text. parseUuid picks the form by length
 * alone and checks the characters afterwards.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "text/ascii.h"
#include "text/hexdigits.h"

namespace quarno {

std::expected<std::string, std::string> newUuid() {
  unsigned char bytes[16];
  std::size_t have = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `have`
  // until all 16 are filled.
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    have += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Counted in bytes, two digits each: hyphens before bytes 4, 6, 8 and 10 give groups of
    // 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    appendHexByte(text, bytes[i]);
  }
  return text;
}

std::optional<std::string> parseUuid(std::string_view text) {
  // The hyphenated form is checked and lowered; the plain form gets the hyphens added.
  auto hyphenated = [&](std::string_view form) -> std::optional<std::string> {
    std::string canonical;
    canonical.reserve(36);
    // The length isn't tested here: each case below passes exactly 36 characters.
    for (std::size_t i = 0; i < form.size(); ++i) {
      bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphenPlace ? form[i] != '-' : !isHexDigit(form[i])) return std::nullopt;
      canonical += lowerAscii(form[i]);
    }
    return canonical;
  };

  constexpr std::string_view urnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32: {
      std::string canonical;
      canonical.reserve(36);
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isHexDigit(text[i])) return std::nullopt;
        // Counted in digits alone: the hyphen before digit 12 lands at index 13 of the result,
        // after the one already added.
        if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
        canonical += lowerAscii(text[i]);
      }
      return canonical;
    }
    case 36:
      return hyphenated(text);
    case 38:
      return hyphenated(text.substr(1, 36));
    case 45:
      if (!startsWithIgnoringCase(text, urnPrefix)) return std::nullopt;
      return hyphenated(text.substr(urnPrefix.size()));
    default:
      return std::nullopt;
  }
}

}  // namespace quarno
