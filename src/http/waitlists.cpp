/*
 * Links and unlinks waiters through pointers they carry themselves, so neither needs a search or
 * an allocation, and appending keeps the longest waiting first.
 */
#include "http/waitlists.h"

namespace quarno {

void WaitLists::enter(Waiter& waiter, Waiter::In which) {
  if (waiter.in_ != Waiter::In::none) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  WaitList& into = list(which);
  std::lock_guard lock(waitMutex);
  waiter.sinceSeconds_ = now.tv_sec;
  waiter.sinceNanoseconds_ = static_cast<std::int32_t>(now.tv_nsec);
  waiter.prev_ = into.last;
  waiter.next_ = nullptr;
  (waiter.prev_ ? waiter.prev_->next_ : into.first) = &waiter;
  into.last = &waiter;
  waiter.in_ = which;
}

void WaitLists::leave(Waiter& waiter) {
  if (waiter.in_ == Waiter::In::none) return;
  std::lock_guard lock(waitMutex);
  // A missing neighbour means the list's own end moves instead: taking out a sole waiter leaves
  // first and last null.
  WaitList& from = list(waiter.in_);
  (waiter.prev_ ? waiter.prev_->next_ : from.first) = waiter.next_;
  (waiter.next_ ? waiter.next_->prev_ : from.last) = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
  waiter.in_ = Waiter::In::none;
}

}  // namespace quarno
