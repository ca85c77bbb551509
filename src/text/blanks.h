#pragma once
// Trimming the blanks around a word: a header value's list items (spaces and tabs, HTTP's
// optional white space) or a form field's or XML element's text (line ends too).

#include <string_view>

namespace quarno {

// Spaces and tabs: the blanks around the items of a header value.
inline constexpr std::string_view spacesAndTabs = " \t";

// ("  gzip\t")               => "gzip"
// ("\r\n 12 \n", " \t\r\n")  => "12"
// (" a b ", " ")             => "a b"
// ("\t \t")                  => ""
constexpr std::string_view trimBlanks(std::string_view text, std::string_view blanks = spacesAndTabs) {
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace quarno
