// How the poller reads the device's "~G" answer, and how the reading is shared.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "app/perioder.h"
#include "device/reading.h"

namespace quarno {
namespace {

TEST(ParseTemperature, ReadsExactlyFourCharactersAfterThePrefix) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string answer;
    std::optional<double> value;
  } cases[] = {
      {"~G23.5", 23.5},
      {"~G23.0", 23},
      {"~G-4.0", -4},
      {"~G0.25", 0.25},
      {"~G1e-5", 1e-5},
      {"~G1E+2", 100},
      {"~G+9.5", 9.5},
      {"~G.125", 0.125},
      {"~G235.", 235},
      {"~G1234", 1234},
      {"~G1_00", 100},  // underscores between digits are ignored
      {"~G1_5.", 15},
      {"~G+inf", inf},
      {"~G-INF", -inf},
      {"~G+InF", inf},
      // failures
      {"Err", std::nullopt},
      {"~G23.50", std::nullopt},   // a fifth digit
      {"~G23.5\r", std::nullopt},  // a carriage return before the line feed
      {"~G235", std::nullopt},
      {"~G 235", std::nullopt},
      {"~G23 5", std::nullopt},
      {"~G235 ", std::nullopt},
      {"~G0x1A", std::nullopt},  // hexadecimal forms
      {"~G0x1p", std::nullopt},
      {"~G_100", std::nullopt},  // underscores only between digits
      {"~G100_", std::nullopt},
      {"~G1__0", std::nullopt},
      {"~G1._5", std::nullopt},
      {"~Ginf.", std::nullopt},
      {"~G inf", std::nullopt},  // inf only after a sign
      {"~G+nan", std::nullopt},
      {"~G1e+_", std::nullopt},
      {"~G1e++", std::nullopt},
      {"~G--10", std::nullopt},
      {"~G....", std::nullopt},
      {"~G12e5", 12e5},
      {"~I23.5", std::nullopt},
      {"~g23.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTemperature(c.answer), c.value) << '"' << c.answer << '"';
  }
}

// Readers on other threads see whole readings while the poller stores new ones.
TEST(SharedReading, ReadersNeverSeeHalfOfAStore) {
  SharedReading reading;
  std::atomic<bool> done{false};
  std::atomic<long> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Reading seen = reading.load();
        // Each store below keeps value and flag in step: 1.5 valid, -2.5 not.
        if (seen.valid != (seen.value == 1.5) || (!seen.valid && seen.value != -2.5 && seen.value != 0))
          ++torn;
      }
    });
  }
  for (int i = 0; i < 200000; ++i) reading.store(i % 2 ? Reading{1.5, true} : Reading{-2.5, false});
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(reading.load().valid);  // the last store
  EXPECT_EQ(reading.load().value, 1.5);
}

}  // namespace
}  // namespace quarno
