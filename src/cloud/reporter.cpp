#include "cloud/reporter.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/tally.h"

namespace quarno {

struct StateReporter::Queue : std::enable_shared_from_this<Queue> {
  struct Report {
    std::string userId;
    std::string address;
    ConnectState state;
  };

  std::mutex mutex;
  std::condition_variable idle;
  bool inFlight = false;
  std::optional<Report> waiting;

  // Sends `report` and each report that waits after it, until one is in flight. Never holds the
  // lock while calling out: a call that fails at once ends on this thread.
  void start(Report report) {
    for (;;) {
      std::weak_ptr<Queue> self = weak_from_this();
      auto sent = consendAsync(report.userId, report.address, report.state,
                               [self](const std::expected<CloudReply, CloudError>& reply) {
                                 countReport(!reply                                       ? ReportResult::failed
                                             : reply->status >= 200 && reply->status < 300 ? ReportResult::ok
                                                                                          : ReportResult::rejected);
                                 if (auto queue = self.lock()) queue->ended();
                               });
      if (sent) return;
      countReport(ReportResult::failed);
      // Nothing went out: the next one's turn.
      std::optional<Report> next = takeNext();
      if (!next) return;
      report = std::move(*next);
    }
  }

  void ended() {
    if (std::optional<Report> next = takeNext()) start(std::move(*next));
  }

  // The waiting report, which is now in flight, or none: then nothing is in flight.
  std::optional<Report> takeNext() {
    std::lock_guard lock(mutex);
    std::optional<Report> next = std::exchange(waiting, std::nullopt);
    if (!next) {
      inFlight = false;
      idle.notify_all();
    }
    return next;
  }
};

StateReporter::StateReporter() : queue_(std::make_shared<Queue>()) {}
StateReporter::~StateReporter() = default;

void StateReporter::send(std::string_view userId, std::string_view address, const ConnectState& state) {
  Queue::Report report{std::string(userId), std::string(address), state};
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->inFlight) {
      queue_->waiting = std::move(report);
      return;
    }
    queue_->inFlight = true;
  }
  queue_->start(std::move(report));
}

void StateReporter::settle() const {
  std::unique_lock lock(queue_->mutex);
  queue_->idle.wait(lock, [this] { return !queue_->inFlight; });
}

}  // namespace quarno
