#pragma once
// The readings since start, kept in memory for the chart: a fixed ring of the latest ones (a day
// at the poller's two-second beat), each with the time it was taken, and their summary over a
// window of time in buckets. Nothing of it is written anywhere; a restart starts it empty.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "device/reading.h"

namespace quarno {

// The summary of one bucket: the lowest, highest and mean of its valid readings, and how many
// beats in it gave no reading (the device silent or its answer no number).
struct BucketStats {
  double min = 0;
  double max = 0;
  double mean = 0;
  std::int64_t failed = 0;
};

// A window of the history cut into buckets of `step` seconds, aligned to multiples of `step`
// in Unix time. Bucket i covers [start + i*step, start + (i+1)*step); a bucket without a valid
// reading is a gap (nullopt). The first bucket starts at or before now - window (unless the
// history starts later), so the buckets cover the whole window; the last is the one still
// filling. `start` is never later than `now`.
struct HistorySeries {
  std::int64_t now = 0;  // Unix seconds when the series was taken
  std::int64_t step = 0;
  std::int64_t start = 0;
  std::optional<double> latest;  // the newest reading; nullopt when it failed or there is none
  std::vector<std::optional<BucketStats>> points;
};

// What a series asks for: the seconds back from now, the buckets to cut it into (one more where
// the window doesn't begin on a bucket's start), and optionally only the bucket that holds a
// Unix time and the newer ones. A `since` later than the newest bucket (a wall clock set back
// since it was read) asks for the whole window.
struct HistoryQuery {
  std::int64_t window = 3600;
  std::int64_t points = 600;
  std::optional<std::int64_t> since;
};

// Written by the poller alone, read by any number of web handlers. The slots are allocated and
// written once by the constructor, so the memory the ring takes is the same from the first
// reading to the millionth.
//
// A reading's time is taken from the monotonic clock and turned into Unix time when a series
// is made: a wall clock set late (a board without a battery-backed clock that gets the time
// from the network minutes after boot) moves the whole history with it instead of tearing it.
class ReadingHistory {
 public:
  static constexpr std::size_t daySlots = 43'200;  // 24 h at one reading every 2 s

  // `madeAt`: where the ring's time starts (for a benchmark that fills a day at once).
  explicit ReadingHistory(std::size_t slots = daySlots,
                          std::chrono::steady_clock::time_point madeAt = std::chrono::steady_clock::now());

  // Keeps a reading taken now. Not valid, or a value that is no number (the device's "inf"),
  // keeps a gap.
  void record(Reading reading);

  // The series of a query; `step` = max(2, ceil(window / points)); at most points + 1 buckets,
  // of which the first starts at or before now - window. A bucket with no reading of
  // its own, such as one the beat's jitter skipped over, takes the latest reading before it when
  // that is at most `holdSeconds` older than the bucket's end; past that it is a gap. The bucket
  // still filling is left out until it has a reading of its own, so that a series depends on the
  // time only through the buckets it covers.
  HistorySeries series(const HistoryQuery& query) const;

  static constexpr std::int64_t holdSeconds = 5;

  // For tests: the same, with the clocks given (tenths of a second since the ring was made, and
  // Unix time in tenths of a second at that moment).
  void recordAt(std::uint32_t tenths, Reading reading);
  HistorySeries seriesAt(const HistoryQuery& query, std::int64_t steadyTenths, std::int64_t wallTenths) const;

  // The difference of the wall clock to the ring's clock (Unix tenths minus ring tenths) that
  // series() uses, given the one just measured. Read one after the other and each cut to tenths,
  // the two clocks' difference wavers by a tenth from one query to the next, which would move a
  // reading at a bucket's edge between buckets; so the difference kept holds until the
  // measured one moves by more than a second (the wall clock was set).
  //   kept 1000: measured 1001 => 1000, 999 => 1000, 1011 => 1011 (kept from then on)
  std::int64_t wallOffset(std::int64_t measured) const;

  std::size_t capacity() const { return slots_; }
  std::size_t size() const;
  // How many readings were ever kept: a series changes only when this does, or the time.
  std::uint64_t recorded() const { return recorded_.load(std::memory_order_acquire); }

 private:
  std::int64_t steadyTenthsNow() const;

  const std::size_t slots_;
  const std::int64_t madeAt_;  // the monotonic clock at construction, in tenths of a second
  mutable std::mutex mutex_;
  mutable std::atomic<std::int64_t> wallOffset_{std::numeric_limits<std::int64_t>::min()};  // none yet
  // Two arrays rather than one of pairs: 12 bytes a slot instead of 16.
  std::unique_ptr<std::uint32_t[]> tenths_;  // since construction
  std::unique_ptr<double[]> values_;         // NaN: not valid
  std::size_t next_ = 0;                     // the slot the next reading goes into
  std::size_t count_ = 0;
  std::atomic<std::uint64_t> recorded_{0};
};

}  // namespace quarno
