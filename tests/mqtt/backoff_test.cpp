#include "mqtt/backoff.h"

#include <gtest/gtest.h>

using namespace quarno;
using std::chrono::milliseconds;

// Each pause lies in the upper half of its step; the steps double up to the cap and start again
// after a reset.
TEST(Backoff, DoublesUpToTheCapWithinTheUpperHalfOfEachStep) {
  Backoff backoff(milliseconds(1000), milliseconds(15000));
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t step : {1000, 2000, 4000, 8000, 15000, 15000, 15000}) {
      milliseconds pause = backoff.next();
      EXPECT_GE(pause.count(), step / 2) << "step " << step;
      EXPECT_LE(pause.count(), step) << "step " << step;
    }
    backoff.reset();
  }
}

TEST(Backoff, PausesAreDrawnAtRandom) {
  Backoff backoff(milliseconds(15000), milliseconds(15000));
  milliseconds first = backoff.next();
  bool differs = false;
  for (int i = 0; i < 20 && !differs; ++i) differs = backoff.next() != first;
  EXPECT_TRUE(differs);
}
