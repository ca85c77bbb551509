#pragma once
// The wait lists of one event loop, for the connection cap: the loop's connections that wait for
// their peer, each list in the order they began to wait, so that at the cap the one that has
// waited longest can be chosen to make room.

#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

namespace quarno {

// A place in one of a loop's wait lists; a connection is one. Its links, its time and its mark
// are guarded by the lists' mutex; where it is (in()) is its loop's own.
class Waiter {
 public:
  enum class In : std::uint8_t { none, idle, stalled };

  In in() const { return in_; }

 protected:
  Waiter() = default;
  ~Waiter() = default;

 private:
  friend struct WaitLists;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  // When it began to wait, on the coarse monotonic clock. The small members share the last
  // word: a connection's place costs four words.
  time_t sinceSeconds_ = 0;
  std::int32_t sinceNanoseconds_ = 0;
  In in_ = In::none;
  bool chosen_ = false;  // chosen to make room at the cap
};

struct WaitList {
  Waiter* first = nullptr;  // the one that has waited longest
  Waiter* last = nullptr;
};

// The two lists of one loop: first those that wait for their next request (idle), then those
// whose request, answer (the peer's window full) or closing drain has stalled on the peer.
// Each loop has its own, so that a request touches nothing another loop uses.
struct WaitLists {
  // Held by the loop's thread to change the lists, and by the accepting thread to look for the
  // longest waiting connection at the cap.
  std::mutex waitMutex;
  WaitList idle;
  WaitList stalled;

  // On the loop's thread: puts `waiter` last in the list `which`, unless it is in one already.
  void enter(Waiter& waiter, Waiter::In which);
  // On the loop's thread: takes `waiter` out of its list, if it is in one.
  void leave(Waiter& waiter);

  // With waitMutex held: the longest waiting of `list` that is not chosen yet (each choice
  // frees a place of its own) and that `alive` takes, as `alive` gives it; else what `alive`
  // gives for none.
  template <typename Alive>
  static auto longestWaiting(const WaitList& list, Alive alive) -> decltype(alive(*list.first)) {
    for (Waiter* w = list.first; w != nullptr; w = w->next_) {
      if (w->chosen_) continue;
      if (auto taken = alive(*w)) return taken;  // else on its way out
    }
    return {};
  }
  // With waitMutex held: when `waiter` began to wait; and marks it as chosen to make room, or
  // not chosen any more (it got busy, and may be chosen again later).
  static std::pair<time_t, long> since(const Waiter& waiter) {
    return {waiter.sinceSeconds_, waiter.sinceNanoseconds_};
  }
  static void choose(Waiter& waiter, bool chosen) { waiter.chosen_ = chosen; }

 private:
  WaitList& list(Waiter::In which) { return which == Waiter::In::idle ? idle : stalled; }
};

}  // namespace quarno
