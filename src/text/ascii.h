#pragma once
// ASCII letter case: the one way the program compares names without regard to letter case
// (header names, route paths, "100-continue", "inf", media types). Only A-Z and a-z pair up;
// every other byte, those beyond ASCII included, compares as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarno {

// 'Q' => 'q'   'q' => 'q'   '\xC3' => '\xC3'
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "Read-Only File System" => "read-only file system"
inline std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

// ("Content-Type", "content-TYPE") => true   ("\xC3\x89", "\xC3\xA9") => false
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// ("URN:UUID:0123", "urn:uuid:") => true
constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace quarno
