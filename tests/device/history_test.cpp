// The ring of readings since start and its buckets: the ring's wrap-around, gaps, the summary
// of a day in 600 buckets, following with `since`, a wall clock set late, and memory that stays
// the same however many readings go through the ring.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/history.h"

namespace quarno {
namespace {

// Unix time 1766037600 (a multiple of every step below) is the ring's moment zero.
constexpr std::int64_t epoch = 1'766'037'600;
constexpr std::int64_t epochTenths = epoch * 10;

HistoryQuery query(std::int64_t window, std::int64_t points) {
  HistoryQuery query;
  query.window = window;
  query.points = points;
  return query;
}

Reading good(double value) { return {value, true}; }
constexpr Reading bad{0, false};

// The series `tenths` after moment zero, the wall clock having kept time with the ring's.
HistorySeries seriesAfter(const ReadingHistory& history, HistoryQuery query, std::int64_t tenths) {
  return history.seriesAt(query, tenths, epochTenths + tenths);
}

std::optional<double> maxOf(const std::optional<BucketStats>& point) {
  return point ? std::optional(point->max) : std::nullopt;
}

TEST(ReadingHistory, KeepsTheLatestReadingsOnceTheRingHasGoneRound) {
  ReadingHistory history(10);
  for (int i = 0; i < 25; ++i) history.recordAt(static_cast<std::uint32_t>(i * 20), good(i));
  EXPECT_EQ(history.size(), 10U);

  // Readings 15 to 24, at 30 s to 48 s: one bucket each, nothing older.
  HistorySeries series = seriesAfter(history, query(60, 60), 490);
  EXPECT_EQ(series.step, 2);
  EXPECT_EQ(series.start, epoch + 30);
  ASSERT_EQ(series.points.size(), 10U);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(series.points[i]) << i;
    EXPECT_EQ(series.points[i]->min, 15 + i);
    EXPECT_EQ(series.points[i]->max, 15 + i);
  }
}

TEST(ReadingHistory, FailedReadingsAndValuesThatAreNoNumberAreGaps) {
  ReadingHistory history(100);
  const std::vector<Reading> readings = {
      good(20),
      bad,
      {std::numeric_limits<double>::infinity(), true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      good(21),
      bad,
      good(23),  // one bucket of step 4 with a failed reading and this one
  };
  for (std::size_t i = 0; i < readings.size(); ++i)
    history.recordAt(static_cast<std::uint32_t>(i * 20), readings[i]);

  HistorySeries perReading = seriesAfter(history, query(60, 30), 130);
  ASSERT_EQ(perReading.points.size(), 7U);
  EXPECT_TRUE(perReading.points[0]);
  EXPECT_FALSE(perReading.points[1]);
  EXPECT_FALSE(perReading.points[2]);
  EXPECT_FALSE(perReading.points[3]);
  EXPECT_TRUE(perReading.points[4]);
  EXPECT_FALSE(perReading.points[5]);
  EXPECT_TRUE(perReading.points[6]);

  // Two readings a bucket: a bucket with a valid reading shows it alone, one without is a gap.
  HistorySeries paired = seriesAfter(history, query(60, 15), 130);
  EXPECT_EQ(paired.step, 4);
  ASSERT_EQ(paired.points.size(), 4U);
  EXPECT_EQ(maxOf(paired.points[0]), 20);
  EXPECT_FALSE(paired.points[1]);
  EXPECT_EQ(maxOf(paired.points[2]), 21);
  ASSERT_TRUE(paired.points[3]);
  EXPECT_EQ(paired.points[3]->min, 23);
  EXPECT_EQ(paired.points[3]->mean, 23);
}

TEST(ReadingHistory, ADayIn600BucketsKeepsAOneReadingSpikeAndEveryMean) {
  ReadingHistory history;
  const std::size_t day = ReadingHistory::daySlots;
  const std::size_t spike = 30'001;
  for (std::size_t i = 0; i < day; ++i) {
    history.recordAt(static_cast<std::uint32_t>(i * 20), good(i == spike ? 40.0 : (i % 2 ? 21.0 : 20.0)));
  }
  const std::int64_t now = static_cast<std::int64_t>(day - 1) * 20;
  HistorySeries series = seriesAfter(history, query(86'400, 600), now);
  EXPECT_EQ(series.step, 144);
  ASSERT_LE(series.points.size(), 601U);
  ASSERT_GE(series.points.size(), 599U);
  int spikes = 0;
  for (std::size_t i = 0; i < series.points.size(); ++i) {
    ASSERT_TRUE(series.points[i]) << i;
    EXPECT_EQ(series.points[i]->min, 20) << i;
    if (series.points[i]->max == 40) {
      ++spikes;
      // 72 readings: 36 of 20, 35 of 21, and the spike in place of a 21.
      EXPECT_DOUBLE_EQ(series.points[i]->mean, (36 * 20.0 + 35 * 21.0 + 40) / 72);
      EXPECT_EQ(series.start + static_cast<std::int64_t>(i) * series.step, epoch + 60'000 / 144 * 144);
    } else {
      EXPECT_EQ(series.points[i]->max, 21) << i;
    }
  }
  EXPECT_EQ(spikes, 1);
}

// The wall clock's difference to the ring's clock, measured anew for every query, wavers by a
// tenth: the one kept holds, so that a reading at a bucket's edge stays in its bucket from one
// answer to the next; a set clock (more than a second) moves it.
TEST(ReadingHistory, TheWallClocksDifferenceHoldsUntilTheClockIsSet) {
  ReadingHistory history(10);
  struct Step {
    std::int64_t measured, used;
  } steps[] = {
      {1000, 1000}, {1001, 1000}, {999, 1000}, {1010, 1000}, {990, 1000},  // the wavering
      {1011, 1011}, {1005, 1011},                                          // set ahead
      {-36000, -36000}, {-35999, -36000},                                  // set back an hour
  };
  for (const auto& step : steps) EXPECT_EQ(history.wallOffset(step.measured), step.used) << step.measured;
}

TEST(ReadingHistory, SinceGivesTheBucketThatHoldsItAndTheNewerOnes) {
  ReadingHistory history(1000);
  for (int i = 0; i < 60; ++i) history.recordAt(static_cast<std::uint32_t>(i * 20), good(i));
  const HistoryQuery whole = query(3600, 600);
  HistorySeries all = seriesAfter(history, whole, 1190);
  ASSERT_EQ(all.step, 6);
  ASSERT_EQ(all.points.size(), 20U);

  for (std::int64_t since : {epoch + 96, epoch + 101}) {  // on a bucket's start, inside it
    HistoryQuery following = whole;
    following.since = since;
    HistorySeries newer = seriesAfter(history, following, 1190);
    EXPECT_EQ(newer.start, epoch + 96) << since;
    ASSERT_EQ(newer.points.size(), 4U) << since;
    EXPECT_EQ(newer.points.front()->min, 48);
    EXPECT_EQ(newer.points.back()->max, 59);
  }
}

// A page that read the clock before it was set back asks from a time that is still to come.
TEST(ReadingHistory, ASinceLaterThanNowGivesTheWholeWindowNeverAStartToCome) {
  ReadingHistory history(1000);
  for (int i = 0; i < 60; ++i) history.recordAt(static_cast<std::uint32_t>(i * 20), good(i));
  HistorySeries whole = seriesAfter(history, query(3600, 600), 1190);
  for (std::int64_t ahead : {std::int64_t{7}, std::int64_t{1200}, std::int64_t{86'400}, 99'999'999'999 - epoch}) {
    HistoryQuery following = query(3600, 600);
    following.since = epoch + 119 + ahead;
    HistorySeries series = seriesAfter(history, following, 1190);
    EXPECT_LE(series.start, series.now) << ahead;
    EXPECT_EQ(series.start, whole.start) << ahead;
    EXPECT_EQ(series.points.size(), whole.points.size()) << ahead;
  }
  // Nothing held at all: the start is the newest bucket, not the time asked for.
  ReadingHistory empty(10);
  HistoryQuery following = query(3600, 600);
  following.since = epoch + 5000;
  HistorySeries none = seriesAfter(empty, following, 1190);
  EXPECT_EQ(none.start, epoch + 114);
  EXPECT_TRUE(none.points.empty());
}

// Any number of buckets covers the window asked for: its first starts at or before now - window,
// so a reading early in the window is in it, however few the buckets.
TEST(ReadingHistory, FewBucketsStillCoverTheWholeWindow) {
  ReadingHistory history;
  // Two hours and 42 s of readings, a spike of 40 five minutes into the last hour.
  const std::int64_t now = 7242;
  for (std::int64_t t = 0; t <= now; t += 2) history.recordAt(static_cast<std::uint32_t>(t * 10), good(t == 3942 ? 40 : 21));
  for (std::int64_t points : {1, 2, 3, 7, 599, 600, 601, 1800}) {
    HistorySeries series = seriesAfter(history, query(3600, points), now * 10);
    const auto size = static_cast<std::int64_t>(series.points.size());
    EXPECT_LE(series.start, epoch + now - 3600) << points;
    EXPECT_GT(series.start + size * series.step, epoch + now) << points;
    EXPECT_LE(size, points + 1) << points;
    bool spike = false;
    for (const auto& point : series.points) spike |= maxOf(point) == 40;
    EXPECT_TRUE(spike) << points;
  }
}

TEST(ReadingHistory, ABucketCountsItsFailedBeatsAndTheLatestReadingIsKept) {
  ReadingHistory history(100);
  EXPECT_EQ(seriesAfter(history, query(60, 15), 0).latest, std::nullopt);
  const std::vector<Reading> readings = {good(20), bad, bad, good(22), bad, bad, bad, bad, good(23.25)};
  for (std::size_t i = 0; i < readings.size(); ++i)
    history.recordAt(static_cast<std::uint32_t>(i * 20), readings[i]);

  // Buckets of 4 s: [20, bad], [bad, 22], [bad, bad] a gap, [bad, bad] a gap, [23.25].
  HistorySeries series = seriesAfter(history, query(60, 15), 170);
  ASSERT_EQ(series.points.size(), 5U);
  EXPECT_EQ(series.points[0]->failed, 1);
  EXPECT_EQ(series.points[0]->mean, 20);
  EXPECT_EQ(series.points[1]->failed, 1);
  EXPECT_FALSE(series.points[2]);
  EXPECT_FALSE(series.points[3]);
  EXPECT_EQ(series.points[4]->failed, 0);
  EXPECT_EQ(series.latest, 23.25);

  // The latest reading, not a bucket's mean; none when it failed.
  history.recordAt(180, good(25));
  EXPECT_EQ(seriesAfter(history, query(60, 15), 190).latest, 25);
  history.recordAt(190, bad);
  HistorySeries failed = seriesAfter(history, query(60, 15), 195);
  EXPECT_EQ(failed.latest, std::nullopt);
  EXPECT_EQ(failed.points.back()->failed, 1);
  EXPECT_EQ(failed.points.back()->mean, 24.125);
}

TEST(ReadingHistory, ValuesNearTheLimitsOfADoubleKeepAFiniteMean) {
  ReadingHistory history(10);
  history.recordAt(0, good(1.7e308));
  history.recordAt(10, good(1.7e308));
  HistorySeries series = seriesAfter(history, query(60, 30), 15);
  ASSERT_EQ(series.points.size(), 1U);
  EXPECT_EQ(series.points[0]->mean, 1.7e308);
}

TEST(ReadingHistory, EmptyBucketsAreGapsUnlessAReadingJustBeforeCoversThem) {
  ReadingHistory history(100);
  // The beat's jitter: 1.9 s, then 4.1 s skips the bucket [2, 4).
  history.recordAt(19, good(20));
  history.recordAt(41, good(21));
  // The device stalls for 12 s without even a failed reading, then answers again.
  history.recordAt(161, good(22));
  HistorySeries series = seriesAfter(history, query(60, 30), 170);
  ASSERT_EQ(series.points.size(), 9U);
  EXPECT_EQ(maxOf(series.points[0]), 20);
  EXPECT_EQ(maxOf(series.points[1]), 20);  // skipped by the jitter: the reading of 1.9 s
  EXPECT_EQ(maxOf(series.points[2]), 21);
  EXPECT_EQ(maxOf(series.points[3]), 21);  // [6, 8): 4.1 s is at most 5 s before its end
  for (int i = 4; i < 8; ++i) EXPECT_FALSE(series.points[i]) << i;
  EXPECT_EQ(maxOf(series.points[8]), 22);

  // The next bucket has begun without a reading yet: it isn't there at all.
  EXPECT_EQ(seriesAfter(history, query(60, 30), 185).points.size(), 9U);
}

TEST(ReadingHistory, AWallClockSetLateMovesTheWholeHistory) {
  ReadingHistory history(100);
  for (int i = 0; i < 5; ++i) history.recordAt(static_cast<std::uint32_t>(i * 20), good(i));
  // The clock read 1970 while the readings were taken and has since been set: the readings
  // are where they belong in the time it reads now.
  HistorySeries series = history.seriesAt(query(60, 30), 100, epochTenths + 100);
  EXPECT_EQ(series.start, epoch);
  ASSERT_EQ(series.points.size(), 5U);
  EXPECT_EQ(maxOf(series.points[4]), 4);
}

TEST(ReadingHistory, NothingYetIsAnEmptySeriesAtNow) {
  ReadingHistory history(10);
  HistorySeries series = seriesAfter(history, {}, 1234);
  EXPECT_EQ(series.now, epoch + 123);
  EXPECT_EQ(series.start, epoch + 120);
  EXPECT_TRUE(series.points.empty());
}

// Resident anonymous memory of the process, in kB.
long anonymousKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(ReadingHistory, MemoryStaysTheSameFromTheFirstReadingToThreeDays) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory (shadow, bookkeeping) grows beside the ring";
#endif
  ReadingHistory history;
  const long made = anonymousKilobytes();
  ASSERT_GT(made, 0);
  for (std::size_t i = 0; i < 3 * ReadingHistory::daySlots; ++i) {
    history.recordAt(static_cast<std::uint32_t>(i * 20), i % 7 ? good(21.5) : bad);
  }
  EXPECT_EQ(history.size(), ReadingHistory::daySlots);
  // A few pages of slack for the test's own allocations; the ring itself is 500 kB.
  EXPECT_LE(anonymousKilobytes() - made, 64);
}

}  // namespace
}  // namespace quarno
