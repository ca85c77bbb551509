#include "base/answercount.h"

#include <array>
#include <atomic>
#include <mutex>

namespace quarno {
namespace {

constexpr int lowest = 100;
constexpr int highest = 599;

// One thread's counters. Only that thread writes them; answerCounts() reads them from others.
struct Counts {
  std::array<std::atomic<std::uint64_t>, highest - lowest + 1> byStatus{};
};

// Every thread's counters, kept for the whole run: a thread's counts outlive it.
std::mutex registryMutex;  // guards registry, for the registration and the sum
std::vector<Counts*>& registry() {
  static auto* all = new std::vector<Counts*>;
  return *all;
}

Counts& ownCounts() {
  thread_local Counts* own = [] {
    auto* counts = new Counts;
    std::lock_guard lock(registryMutex);
    registry().push_back(counts);
    return counts;
  }();
  return *own;
}

}  // namespace

void countAnswer(int status) {
  if (status < lowest || status > highest) status = 500;
  std::atomic<std::uint64_t>& counter = ownCounts().byStatus[static_cast<std::size_t>(status - lowest)];
  // The only writer: a plain load and store, no locked instruction.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::vector<StatusCount> answerCounts() {
  std::array<std::uint64_t, highest - lowest + 1> sums{};
  {
    std::lock_guard lock(registryMutex);
    for (const Counts* counts : registry()) {
      for (std::size_t i = 0; i < sums.size(); ++i)
        sums[i] += counts->byStatus[i].load(std::memory_order_relaxed);
    }
  }
  std::vector<StatusCount> out;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (sums[i] != 0) out.push_back({lowest + static_cast<int>(i), sums[i]});
  }
  return out;
}

}  // namespace quarno
