/*
 * Builds the JSON of a connection state, posts it to a given address, and sends one reporter's
 * reports strictly one after another. send() either starts a report or leaves it in the single
 * waiting slot; when a transfer ends, its callback takes that slot's report and starts it. The
 * mutex guards the flag and the slot, which senders and the cloud thread share.
 */
#include "cloud/reporter.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/tally.h"
#include "text/json.h"
#include "text/numfmt.h"

namespace quarno {
namespace {

std::expected<CloudCall, CloudError> reportCall(std::string_view userId, std::string_view address,
                                                const ConnectState& state) {
  auto body = connectStateJson(state);
  if (!body) return std::unexpected(CloudError::badRequest);
  return CloudCall{.address = std::string(address),
                   .userId = std::string(userId),
                   .body = std::move(*body),
                   .contentType = "application/json",
                   .readReply = false};
}

}  // namespace

// value1 is written even when invalid, as null; the later members are left out at zero, empty or
// false, so a reader can't tell a value2 of 0 from none.
std::expected<std::string, std::string> connectStateJson(const ConnectState& state) {
  JsonObjectWriter json;
  json.integer("type", state.Type);
  if (!state.Value1.valid) {
    json.null("value1");
  } else if (std::optional<std::string> number = jsonNumber(state.Value1.value)) {
    json.raw("value1", *number);
  } else {
    return std::unexpected("value1 " + logNumber(state.Value1.value) + " has no JSON form");
  }
  if (state.Value2 != 0) json.integer("value2", state.Value2);
  if (!state.Alias.empty()) json.string("alias", state.Alias);
  if (state.Alert) json.boolean("alert", true);
  if (state.Alert_time != 0) json.integer("alert_time", state.Alert_time);
  return json.finish();
}

// Success means only that the request could be formed: a 500 reply, a time-out and busy all return
// it too. Never call it on the cloud thread, which would wait for itself.
std::expected<void, CloudError> consend(std::string_view userId, std::string_view address,
                                        const ConnectState& state) {
  auto call = reportCall(userId, address, state);
  if (!call) return std::unexpected(call.error());
  // The transfer's outcome and the status are no concern of the reporter.
  auto reply = waitForCloudCall(std::move(*call));
  if (!reply && reply.error() == CloudError::badRequest) return std::unexpected(CloudError::badRequest);
  return {};
}

std::expected<void, CloudError> consendAsync(std::string_view userId, std::string_view address,
                                             const ConnectState& state, CloudDone done) {
  auto call = reportCall(userId, address, state);
  if (!call) return std::unexpected(call.error());
  return startCloudCall(std::move(*call), std::move(done));
}

struct StateReporter::Queue : std::enable_shared_from_this<Queue> {
  struct Report {
    std::string userId;
    std::string address;
    ConnectState state;
  };

  std::mutex mutex;
  std::condition_variable idle;
  // Stays true between chained reports, so a send() in that gap can't start a second transfer.
  bool inFlight = false;
  // The newest report wins: with A in flight, B and then C sent, C replaces B, which is neither
  // sent nor counted.
  std::optional<Report> waiting;

  // Sends `report` and each report that waits after it, until one is in flight. Never holds the
  // lock while calling out: a call that fails at once ends on this thread.
  void start(Report report) {
    for (;;) {
      // Weak, so a transfer that outlives the reporter is still counted but starts nothing more.
      std::weak_ptr<Queue> self = weak_from_this();
      auto sent =
          consendAsync(report.userId, report.address, report.state,
                       [self](const std::expected<CloudReply, CloudError>& reply) {
                         countReport(!reply                                        ? ReportResult::failed
                                     : reply->status >= 200 && reply->status < 300 ? ReportResult::ok
                                                                                   : ReportResult::rejected);
                         if (auto queue = self.lock()) queue->ended();
                       });
      // From here ended() moves the queue on, and may have done so before consendAsync returned;
      // taking the next report here too could put two in flight.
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
    // Emptying the slot and clearing the flag share one lock; between two, a send() could leave a
    // report that nothing would start.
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
  // Called with the mutex released, because a call that fails at once runs ended() on this thread,
  // which locks it again.
  queue_->start(std::move(report));
}

// Returns once nothing is in flight or waiting; further sends prolong the wait.
void StateReporter::settle() const {
  std::unique_lock lock(queue_->mutex);
  queue_->idle.wait(lock, [this] { return !queue_->inFlight; });
}

}  // namespace quarno
