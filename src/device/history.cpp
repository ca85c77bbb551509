#include "device/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace quarno {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t tenthsOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() / 100;
}

// The sums of one bucket's valid readings as they come.
struct Accumulator {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
  std::int64_t valid = 0;
  std::int64_t failed = 0;
  bool any = false;  // a reading of its own, valid or not

  void add(double value) {
    any = true;
    if (std::isnan(value)) {
      ++failed;
      return;
    }
    min = std::min(min, value);
    max = std::max(max, value);
    sum += value;
    ++valid;
  }
  std::optional<BucketStats> stats() const {
    if (valid == 0) return std::nullopt;
    // The mean of values near the double's limits: their sum may overflow where they don't.
    double mean = sum / static_cast<double>(valid);
    if (!std::isfinite(mean)) mean = min + (max - min) / 2;
    return BucketStats{min, max, mean, failed};
  }
};

}  // namespace

ReadingHistory::ReadingHistory(std::size_t slots, std::chrono::steady_clock::time_point madeAt)
    : slots_(std::max<std::size_t>(slots, 1)),
      madeAt_(tenthsOf(madeAt)),
      tenths_(new std::uint32_t[slots_]),
      values_(new double[slots_]) {
  // Every slot written now: the pages are the process's from the start, not one by one as the
  // day fills.
  std::fill_n(tenths_.get(), slots_, 0U);
  std::fill_n(values_.get(), slots_, std::numeric_limits<double>::quiet_NaN());
}

std::int64_t ReadingHistory::steadyTenthsNow() const {
  return tenthsOf(std::chrono::steady_clock::now()) - madeAt_;
}

void ReadingHistory::record(Reading reading) {
  recordAt(static_cast<std::uint32_t>(steadyTenthsNow()), reading);
}

void ReadingHistory::recordAt(std::uint32_t tenths, Reading reading) {
  double value = reading.valid && std::isfinite(reading.value) ? reading.value
                                                               : std::numeric_limits<double>::quiet_NaN();
  std::lock_guard lock(mutex_);
  tenths_[next_] = tenths;
  values_[next_] = value;
  next_ = (next_ + 1) % slots_;
  count_ = std::min(count_ + 1, slots_);
  recorded_.fetch_add(1, std::memory_order_release);
}

std::size_t ReadingHistory::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

HistorySeries ReadingHistory::series(const HistoryQuery& query) const {
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() /
                      100;
  const std::int64_t steady = steadyTenthsNow();
  return seriesAt(query, wall - wallOffset(wall - steady), wall);
}

std::int64_t ReadingHistory::wallOffset(std::int64_t measured) const {
  std::int64_t kept = wallOffset_.load(std::memory_order_relaxed);
  if (kept != std::numeric_limits<std::int64_t>::min() && measured - kept <= 10 && kept - measured <= 10) return kept;
  wallOffset_.store(measured, std::memory_order_relaxed);
  return measured;
}

HistorySeries ReadingHistory::seriesAt(const HistoryQuery& query, std::int64_t steadyTenths,
                                       std::int64_t wallTenths) const {
  HistorySeries series;
  const std::int64_t points = std::max<std::int64_t>(query.points, 1);
  series.now = floorDiv(wallTenths, 10);
  series.step = std::max<std::int64_t>(2, (std::max<std::int64_t>(query.window, 1) + points - 1) / points);
  const std::int64_t step = series.step;
  const std::int64_t last = floorDiv(series.now, step) * step;
  // The bucket that holds now - window: with it the buckets cover the whole window, one more
  // than `points` where the window doesn't begin on a bucket's start.
  std::int64_t first = floorDiv(series.now - std::max<std::int64_t>(query.window, 1), step) * step;
  // A `since` past the newest bucket comes from a clock that read later than this one does now:
  // the whole window, never a start in the future.
  if (query.since && floorDiv(*query.since, step) * step <= last)
    first = std::max(first, floorDiv(*query.since, step) * step);
  // Unix tenths of a reading = its steady tenths + offset.
  const std::int64_t offset = wallTenths - steadyTenths;

  std::lock_guard lock(mutex_);
  auto at = [&](std::size_t i) { return (next_ + slots_ - count_ + i) % slots_; };  // i-th oldest
  if (count_ > 0) {
    first = std::max(first, floorDiv(floorDiv(tenths_[at(0)] + offset, 10), step) * step);
    const double newest = values_[at(count_ - 1)];
    if (!std::isnan(newest)) series.latest = newest;
  }
  // With no reading in the window yet (none at all, or the oldest later than now: the clock
  // set back) the series is empty at the newest bucket.
  series.start = std::min(count_ == 0 ? last : first, last);
  if (count_ == 0 || first > last) return series;

  const std::int64_t buckets = (last - first) / step + 1;
  series.points.assign(static_cast<std::size_t>(buckets), std::nullopt);
  const std::int64_t firstTenths = first * 10;
  const std::int64_t stepTenths = step * 10;
  const std::int64_t holdTenths = holdSeconds * 10;

  // The first reading that can count: one inside the window, or the latest before it that an
  // empty first bucket may take.
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (tenths_[at(mid)] + offset < firstTenths)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::size_t i = lo > 0 ? lo - 1 : 0;

  // The latest reading before the bucket being filled, for empty buckets.
  std::optional<std::int64_t> previousTenths;
  double previousValue = 0;
  auto carry = [&](std::int64_t bucket) -> std::optional<BucketStats> {
    if (!previousTenths || std::isnan(previousValue)) return std::nullopt;
    if (firstTenths + (bucket + 1) * stepTenths - *previousTenths > holdTenths) return std::nullopt;
    return BucketStats{previousValue, previousValue, previousValue, 0};
  };

  std::int64_t bucket = 0;  // the bucket being filled
  Accumulator sums;
  for (; i < count_; ++i) {
    const std::int64_t tenths = tenths_[at(i)] + offset;
    const double value = values_[at(i)];
    if (tenths >= firstTenths) {
      const std::int64_t own = (tenths - firstTenths) / stepTenths;
      if (own >= buckets) break;
      while (bucket < own) {
        series.points[static_cast<std::size_t>(bucket)] = sums.any ? sums.stats() : carry(bucket);
        sums = {};
        ++bucket;
      }
      sums.add(value);
    }
    previousTenths = tenths;
    previousValue = value;
  }
  for (; bucket < buckets; ++bucket) {
    // The bucket still filling, without a reading of its own yet, is left out.
    if (bucket == buckets - 1 && !sums.any) {
      series.points.pop_back();
      break;
    }
    series.points[static_cast<std::size_t>(bucket)] = sums.any ? sums.stats() : carry(bucket);
    sums = {};
  }
  return series;
}

}  // namespace quarno
