#pragma once

#include <mutex>

namespace quarno {

// The latest temperature: a value in degrees Celsius and whether it is one.
struct Reading {
  double value = 0;
  bool valid = false;
};

// The Reading shared by the poller (its only writer) and the web API. Readers always get one
// consistent pair, never the value of one reading with the flag of another.
class SharedReading {
 public:
  Reading load() const {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  void store(Reading reading) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
  }

 private:
  mutable std::mutex mutex_;
  Reading reading_;
};

}  // namespace quarno
