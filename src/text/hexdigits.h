#pragma once
// Hexadecimal digits: reading one in either case, and writing a byte as two lower-case ones
// (JSON's \u escapes, UUIDs, percent escapes are all read or written through these).

#include <string>

namespace quarno {

// '7' => 7   'a' => 10   'F' => 15   'g', '-' => -1
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'b' => true   'B' => true   'x' => false
constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// (out, 0x3C) => out + "3c"   (out, 0x07) => out + "07"
inline void appendHexByte(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace quarno
