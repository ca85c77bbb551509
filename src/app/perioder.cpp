#include "app/perioder.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "cloud/account.h"
#include "cloud/reporter.h"
#include "text/ascii.h"
#include "text/numfmt.h"

namespace quarno {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point text: [sign] (digits [. digits] | . digits) [(e|E) [sign] digits],
// with "_" allowed only between two digits, or a sign followed by "inf" in any letter case.
std::optional<double> parseDecimal(std::string_view text) {
  if (text.size() == 4 && (text[0] == '+' || text[0] == '-') && equalsIgnoringCase(text.substr(1), "inf")) {
    return text[0] == '+' ? std::numeric_limits<double>::infinity()
                          : -std::numeric_limits<double>::infinity();
  }
  std::string cleaned;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t count = 0;
    while (i < text.size()) {
      if (isDigit(text[i])) {
        cleaned += text[i++];
        ++count;
      } else if (text[i] == '_' && count > 0 && i + 1 < text.size() && isDigit(text[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    return count;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') cleaned += '-';
    ++i;
  }
  std::size_t mantissaDigits = digits();
  if (i < text.size() && text[i] == '.') {
    cleaned += text[i++];
    mantissaDigits += digits();
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    cleaned += text[i++];
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) cleaned += text[i++];
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  auto [end, error] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (error != std::errc{} || end != cleaned.data() + cleaned.size()) return std::nullopt;
  return value;
}

// A periodic timer that keeps at most one pending beat: a beat that falls due while one is
// pending is dropped, and the timer keeps its phase.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::time_point start, std::chrono::milliseconds period)
      : period_(period), next_(start + period) {}

  void update(Clock::time_point now) {
    if (now < next_) return;
    if (!pending_) {
      pending_ = true;
      dueSince_ = next_;
    }
    auto missed = (now - next_) / period_ + 1;
    next_ += missed * period_;
  }
  bool pending() const { return pending_; }
  Clock::time_point dueSince() const { return dueSince_; }
  Clock::time_point next() const { return next_; }
  void take() { pending_ = false; }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
  Clock::time_point dueSince_{};
  bool pending_ = false;
};

}  // namespace

std::optional<double> parseTemperature(std::string_view answer) {
  if (answer.size() != 6 || !answer.starts_with("~G")) return std::nullopt;
  return parseDecimal(answer.substr(2));
}

struct Poller::Cloud {
  mutable std::mutex mutex;
  mutable std::condition_variable queryEnded;
  ConnectState state;
  bool querying = false;
  StateReporter reporter;

  // The report of the state record with Value1 set to `value1`, as it is at this moment.
  void report(Reading value1, const std::string& userId, const std::string& address) {
    ConnectState now;
    {
      std::lock_guard lock(mutex);
      state.Value1 = value1;
      now = state;
    }
    // Reports fail silently: no log line, no retry.
    reporter.send(userId, address, now);
  }

  void endQuery() {
    std::lock_guard lock(mutex);
    querying = false;
    queryEnded.notify_all();
  }

  void waitForQuery() const {
    std::unique_lock lock(mutex);
    queryEnded.wait(lock, [this] { return !querying; });
  }
};

Poller::Poller(PollerInputs inputs) : in_(inputs), cloud_(std::make_shared<Cloud>()) {
  cloud_->state.Value1 = in_.reading.load();
  cloud_->state.Alias = in_.settings.read([](const Settings& settings) { return settings.ConAlias; });
}

Poller::~Poller() { cloud_->waitForQuery(); }

void Poller::heartbeat() {
  // Ahead of the web's waiting device commands: a reading every beat, whatever the web load.
  std::optional<double> temperature = parseTemperature(sendrecv("~G", in_.device, RequestOrder::first));
  if (!temperature) {
    in_.reading.store({0, false});
    if (in_.verbose) logLine("Temp: Err");
    if (in_.afterBeat) in_.afterBeat({0, false});
    return;
  }
  in_.reading.store({*temperature, true});
  if (in_.verbose) logLine("Temp: " + logNumber(*temperature));
  if (in_.afterBeat) in_.afterBeat({*temperature, true});

  // The first good reading after start (or after a report of no reading) goes to the cloud,
  // whatever the cloud switch and the account say.
  {
    std::lock_guard lock(cloud_->mutex);
    if (cloud_->state.Value1.valid) return;
  }
  auto [userId, deviceId] =
      in_.settings.read([](const Settings& settings) { return std::pair(settings.ConUID, settings.ConDev); });
  cloud_->report({*temperature, true}, userId, cloudBaseAddress() + "/state/" + deviceId);
}

void Poller::connectionBeat() {
  auto [enabled, userId, deviceId] = in_.settings.read(
      [](const Settings& settings) { return std::tuple(settings.ConEn, settings.ConUID, settings.ConDev); });
  if (!enabled || !in_.cloud || userId.empty()) return;
  std::string address = cloudBaseAddress() + "/state/" + deviceId;
  if (in_.active.load()) return cloud_->report(in_.reading.load(), userId, address);

  // Nothing has confirmed the linked account since the start, or the service refused it: ask
  // the service, so that reports resume after a restart without anyone opening the dashboard.
  // The answer comes on the cloud thread; the report follows it from there.
  {
    std::lock_guard lock(cloud_->mutex);
    if (cloud_->querying) return;
    cloud_->querying = true;
  }
  conuserAsync(userId, [cloud = cloud_, &active = in_.active, &reading = in_.reading, userId,
                        address = std::move(address)](std::expected<CloudReply, CloudError> reply) {
    if (reply) noteAccountAnswer(reply->status, active);
    if (active.load()) cloud->report(reading.load(), userId, address);
    cloud->endQuery();
  });
}

ConnectState Poller::state() const {
  std::lock_guard lock(cloud_->mutex);
  return cloud_->state;
}

void Poller::settle() const {
  cloud_->waitForQuery();
  cloud_->reporter.settle();
}

void perioder(PollerInputs inputs, PollerTiming timing) {
  auto start = Ticker::Clock::now();
  Ticker heartbeat(start, timing.heartbeat);
  Ticker connbeat(start, timing.connbeat);
  Poller poller(inputs);

  for (;;) {
    std::this_thread::sleep_for(timing.pause);
    for (;;) {
      auto now = Ticker::Clock::now();
      heartbeat.update(now);
      connbeat.update(now);
      if (heartbeat.pending() || connbeat.pending()) break;
      std::this_thread::sleep_until(std::min(heartbeat.next(), connbeat.next()));
    }
    // When both beats are pending, the one that fell due first goes first, so a slow device
    // that keeps the heartbeat always pending can't starve the connection beat.
    bool heartbeatFirst =
        heartbeat.pending() && (!connbeat.pending() || heartbeat.dueSince() <= connbeat.dueSince());
    if (heartbeatFirst) {
      heartbeat.take();
      poller.heartbeat();
    } else {
      connbeat.take();
      poller.connectionBeat();
    }
  }
}

}  // namespace quarno
