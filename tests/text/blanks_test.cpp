/*
 * Checks that trimBlanks strips from both ends only the characters of the set it is given, leaves
 * blanks inside the text alone, and returns a view into its argument.
 */
#include "text/blanks.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace quarno;

TEST(Blanks, TrimmedFromBothEndsOnlyWithTheGivenSet) {
  struct Case {
    std::string_view text, blanks, trimmed;
  };
  // Only the first element names Case: that fixes the list's type, and the bare braces after it
  // convert to it.
  for (auto [text, blanks, trimmed] : {Case{"  gzip\t", spacesAndTabs, "gzip"},
                                       {"chunked", spacesAndTabs, "chunked"},
                                       {" a \t b ", spacesAndTabs, "a \t b"},
                                       {"\t \t", spacesAndTabs, ""},
                                       {"", spacesAndTabs, ""},
                                       {"\r\n12 \r\n", spacesAndTabs, "\r\n12 \r\n"},
                                       {"\r\n 12 \n", " \t\r\n", "12"},
                                       {"\tOrigin ", " ", "\tOrigin"},
                                       {"x", spacesAndTabs, "x"},
                                       {" y", spacesAndTabs, "y"}}) {
    EXPECT_EQ(trimBlanks(text, blanks), trimmed) << '"' << text << '"';
  }
  EXPECT_EQ(trimBlanks(" \tgzip \t"), "gzip");
}

TEST(Blanks, TrimmedTextIsAViewIntoTheOriginal) {
  constexpr std::string_view text = "  item  ";
  std::string_view trimmed = trimBlanks(text);
  // Two spaces precede the word, so the view must begin at offset 2 of the same storage; a copy
  // would have another address.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  static_assert(trimBlanks(" \tgzip ") == "gzip");
}
