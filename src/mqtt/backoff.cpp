/*
 * Draws each reconnect pause from a step that doubles between calls.
 */
#include "mqtt/backoff.h"

#include <algorithm>

namespace quarno {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : first_(first), cap_(cap), step_(first), random_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::next() {
  // The cap is applied here too, since `first` may already exceed it.
  std::chrono::milliseconds step = std::min(step_, cap_);
  step_ = std::min(step_ * 2, cap_);
  std::uniform_int_distribution<std::int64_t> upperHalf(step.count() / 2, step.count());
  return std::chrono::milliseconds(upperHalf(random_));
}

}  // namespace quarno
