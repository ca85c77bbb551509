/*
 * Holds hexDigitValue and isHexDigit to one table, where a character is a digit exactly when its
 * value isn't -1, and checks the text that appendHexByte adds.
 */
#include "text/hexdigits.h"

#include <gtest/gtest.h>

#include <string>

using namespace quarno;

TEST(HexDigits, ReadInEitherCaseAndNothingElse) {
  struct Case {
    char digit;
    int value;
  };
  // The refused characters include the neighbours of each range: '/' and ':' around 0 to 9, '@'
  // and 'G' around A to F, '`' and 'g' around a to f.
  for (auto [digit, value] : {Case{'0', 0},
                              {'9', 9},
                              {'a', 10},
                              {'f', 15},
                              {'A', 10},
                              {'F', 15},
                              {'g', -1},
                              {'G', -1},
                              {'/', -1},
                              {':', -1},
                              {'@', -1},
                              {'`', -1},
                              {'-', -1},
                              {' ', -1},
                              {'\0', -1},
                              {'\xC3', -1}}) {
    EXPECT_EQ(hexDigitValue(digit), value) << static_cast<int>(digit);
    EXPECT_EQ(isHexDigit(digit), value >= 0) << static_cast<int>(digit);
  }
}

TEST(HexDigits, ByteWrittenAsTwoLowerCaseDigitsAfterWhatIsThere) {
  std::string out = "\\u00";
  appendHexByte(out, 0x3C);
  // A value below 0x10 keeps its leading zero: 07, not 7.
  appendHexByte(out, 0x07);
  appendHexByte(out, 0xAF);
  appendHexByte(out, 0xFF);
  appendHexByte(out, 0x00);
  EXPECT_EQ(out, "\\u003c07afff00");
}
