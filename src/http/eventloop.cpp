/*
 * Waits in epoll, hands each descriptor's events to its watcher, then runs due timers and lets go
 * of retired objects. Other threads get in through a mutex-guarded job list and an eventfd,
 * registered with a null pointer to tell it from watchers. Timers and retired objects have no
 * lock, so they belong to the loop's thread.
 */
#include "http/eventloop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace quarno {

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "event loop");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "event loop");
  }
}

EventLoop::~EventLoop() {
  ::close(wake_);
  ::close(epoll_);
}

void EventLoop::run() {
  current() = this;
  std::array<epoll_event, 256> events;
  while (!stopped_.load()) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout());
    // An interrupted wait leaves n at -1: no events are handled, but timers still run.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        runJobs();
      } else {
        static_cast<Watcher*>(events[i].data.ptr)->onEvents(events[i].events);
      }
    }
    runTimers();
    retired_.clear();
  }
  current() = nullptr;
}

void EventLoop::stop() {
  stopped_ = true;
  wake();
}

void EventLoop::dropJobs() {
  for (;;) {
    // Jobs are destroyed outside the lock, since a destructor may post again; the loop repeats
    // until none are left.
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    if (jobs.empty()) break;
  }
  timers_.clear();
  retired_.clear();
}

void EventLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

void EventLoop::runJobs() {
  std::uint64_t count;
  // Reset before the swap: a job posted in between then leaves the eventfd readable.
  [[maybe_unused]] auto read = ::read(wake_, &count, sizeof count);
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

int EventLoop::timeout() const {
  if (timers_.empty()) return -1;
  auto next =
      std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the timer is due.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next->first - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

void EventLoop::runTimers() {
  auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < timers_.size();) {
    if (timers_[i].first <= now) {
      // Moved out and erased first, because the job may call after() and reallocate timers_.
      auto job = std::move(timers_[i].second);
      timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
      job();
    } else {
      ++i;
    }
  }
}

}  // namespace quarno
