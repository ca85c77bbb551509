/*
 * Keeps one counter per result in static arrays indexed by the enumerator's value; tallies() reads
 * them back by position.
 */
#include "base/tally.h"

#include <atomic>

namespace quarno {
namespace {

std::atomic<std::uint64_t> exchanges[2];
std::atomic<std::uint64_t> reports[3];

void increment(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void countExchange(ExchangeResult result) { increment(exchanges[static_cast<int>(result)]); }

void countReport(ReportResult result) { increment(reports[static_cast<int>(result)]); }

Tallies tallies() {
  auto read = [](const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  // Follows the order of the enumerators and of the fields of Tallies; all three must change
  // together.
  return {read(exchanges[0]), read(exchanges[1]), read(reports[0]), read(reports[1]), read(reports[2])};
}

}  // namespace quarno
