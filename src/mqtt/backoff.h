#pragma once
// The pause before the next connection attempt: doubling from `first` up to `cap`, each pause
// drawn at random from the upper half of its step, so that many clients that lost the same
// broker don't all come back at the same moment.
//   first 1 s, cap 15 s: 0.5-1 s, 1-2 s, 2-4 s, 4-8 s, 7.5-15 s, 7.5-15 s, ...

#include <chrono>
#include <random>

namespace quarno {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);

  // The next pause; each call doubles the step until the cap.
  std::chrono::milliseconds next();
  // Back to the first step, after a success.
  void reset() { step_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds step_;
  std::minstd_rand random_;
};

}  // namespace quarno
