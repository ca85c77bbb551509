#pragma once
// The latest temperature that the poller read from the device, shared with the web API.

#include <atomic>
#include <bit>
#include <cstdint>

namespace quarno {

// The latest temperature: a value in degrees Celsius and whether it is one.
struct Reading {
  double value = 0;
  bool valid = false;
};

// The Reading shared by the poller (its only writer) and the web API. Readers always get one
// consistent pair, never the value of one reading with the flag of another.
//
// Every GET /cmd/~G of every connection thread reads it, so a read writes nothing shared: a
// sequence count, odd while a store is under way, tells a reader to read again. Stores come
// once a heartbeat, so a reader practically never repeats.
class SharedReading {
 public:
  Reading load() const {
    for (;;) {
      // Acquire loads: the second look at the count can't move ahead of the fields.
      std::uint64_t before = sequence_.load(std::memory_order_acquire);
      std::uint64_t bits = valueBits_.load(std::memory_order_acquire);
      bool valid = valid_.load(std::memory_order_acquire);
      if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) {
        return {std::bit_cast<double>(bits), valid};
      }
    }
  }
  // One writer at a time (the poller; tests before the web serves).
  void store(Reading reading) {
    std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees a field sees the odd count before it.
    valueBits_.store(std::bit_cast<std::uint64_t>(reading.value), std::memory_order_release);
    valid_.store(reading.valid, std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> valueBits_{std::bit_cast<std::uint64_t>(0.0)};
  std::atomic<bool> valid_{false};
};

}  // namespace quarno
