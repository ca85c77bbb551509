/*
 * Pins the exact text that logNumber, jsonNumber, fixedOneDecimal and wholeNumber give for chosen
 * doubles. Two tables pair values with expected text around the points where plain notation gives
 * way to an exponent, and a last test covers rounding to a fixed number of decimals. The tests
 * share just the infinity constant, so they can run in any order.
 */
#include "text/numfmt.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quarno;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
}

TEST(NumberText, LogFormIsShortestWithPlainRangeMinus4To5) {
  struct Case {
    double value;
    const char* text;
  };
  for (auto [value, text] : {Case{23.5, "23.5"},
                             {23, "23"},
                             {-4, "-4"},
                             {0.25, "0.25"},
                             {1e-5, "1e-05"},
                             {0.0001, "0.0001"},
                             {123456, "123456"},
                             {1234567, "1.234567e+06"},
                             {1e99, "1e+99"},
                             {-0.0, "-0"},
                             {0, "0"},
                             {inf, "+Inf"},
                             {-inf, "-Inf"}}) {
    EXPECT_EQ(logNumber(value), text) << value;
  }
}

TEST(NumberText, JsonFormSwitchesToExponentOutside1eMinus6To1e21) {
  struct Case {
    double value;
    const char* text;
  };
  // Exponents aren't padded here, so 5e-7 keeps one digit where the log form writes 1e-05.
  // 0.000001 is still plain, while 1e21 already has an exponent.
  for (auto [value, text] : {Case{23.5, "23.5"},
                             {23, "23"},
                             {-5.25, "-5.25"},
                             {0.00001, "0.00001"},
                             {5e-7, "5e-7"},
                             {1e21, "1e+21"},
                             {-0.0, "-0"},
                             {0.000001, "0.000001"},
                             {1e20, "100000000000000000000"},
                             {1.5e-7, "1.5e-7"},
                             {1e100, "1e+100"}}) {
    EXPECT_EQ(jsonNumber(value), text) << value;
  }
  EXPECT_FALSE(jsonNumber(inf));
  EXPECT_FALSE(jsonNumber(std::numeric_limits<double>::quiet_NaN()));
}

TEST(NumberText, FixedFormsRoundHalfToEven) {
  EXPECT_EQ(fixedOneDecimal(23), "23.0");
  EXPECT_EQ(fixedOneDecimal(23.25), "23.2");
  // 23.25 is exact in binary, a true tie that goes to the even 2. The double nearest to 23.35 lies
  // just above it, so it rounds up.
  EXPECT_EQ(fixedOneDecimal(23.35), "23.4");
  EXPECT_EQ(fixedOneDecimal(-0.04), "-0.0");
  EXPECT_EQ(fixedOneDecimal(-inf), "-Inf");
  EXPECT_EQ(wholeNumber(2.5), "2");
  EXPECT_EQ(wholeNumber(3.5), "4");
}
