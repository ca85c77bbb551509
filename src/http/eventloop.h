#pragma once
// An I/O thread's event loop on an epoll instance of its own. Sockets are registered once,
// edge-triggered, so a connection that waits for its next request costs no system call to
// arm the wait. Jobs posted from other threads wake it through an eventfd.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarno {

class EventLoop {
 public:
  // Told about the events of a registered descriptor.
  class Watcher {
   public:
    virtual void onEvents(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool watch(int fd, std::uint32_t events, Watcher* watcher) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
  }
  void unwatch(int fd) {
    epoll_event event{};
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &event);
  }

  // Runs `job` on the loop's thread. Any thread.
  void post(std::function<void()> job) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = jobs_.empty();
      jobs_.push_back(std::move(job));
    }
    if (first) wake();
  }
  // Runs `job` on the loop's thread once `delay` has passed. Only on the loop's thread.
  void after(std::chrono::milliseconds delay, std::function<void()> job) {
    timers_.emplace_back(std::chrono::steady_clock::now() + delay, std::move(job));
  }
  // Keeps `object` alive until the events already fetched have been handled.
  void retire(std::shared_ptr<void> object) { retired_.push_back(std::move(object)); }

  bool inLoopThread() const { return current() == this; }

  // Serves until stop().
  void run();
  // Ends run() from any thread.
  void stop();
  // Drops the jobs that never ran (after run() ended).
  void dropJobs();

 private:
  static EventLoop*& current() {
    thread_local EventLoop* loop = nullptr;
    return loop;
  }

  void wake();
  void runJobs();
  int timeout() const;
  void runTimers();

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers_;
  std::vector<std::shared_ptr<void>> retired_;
};

}  // namespace quarno
