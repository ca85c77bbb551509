#pragma once
// The temperature poller: asks the device for "~G" every two seconds, keeps the latest
// Reading, logs it with the verbose switch, and drives the cloud state reports.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/models.h"
#include "cloud/reporter.h"
#include "device/reading.h"
#include "device/serial.h"

namespace quarno {

// The poller's inputs, in the order the entry hands them over.
struct PollerInputs {
  bool cloud;  // the cloud switch of the command line
  SharedSettings& settings;
  DeviceChannel& device;
  std::atomic<bool>& active;  // the linked account is confirmed (noteAccountAnswer)
  SharedReading& reading;
  bool verbose;  // a log line for every reading
  // Told the Reading after every reading attempt (the readings kept for the chart, the MQTT
  // output); it must not wait.
  std::function<void(Reading)> afterBeat = {};
};

// The temperature in a "~G" answer: exactly "~G" and four characters that form a decimal
// number (optional sign, digits, point, exponent; "_" between digits; a signed "inf").
//   "~G23.5" => 23.5   "~G1e-5" => 0.00001   "~G-inf" => -inf   "~G23.50", "~G 235", "Err" => none
std::optional<double> parseTemperature(std::string_view answer);

// One poller: its cloud state record and the duties of its two beats. perioder() drives it
// on its timers; tests call the beats directly. The beats never wait for the cloud service:
// reports go out on the cloud thread (StateReporter), and so does the beat's account query.
class Poller {
 public:
  // Makes the state record (the alias is copied under SettingsMutex).
  explicit Poller(PollerInputs inputs);
  // Waits for the account query in flight, whose answer still uses the inputs.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // One reading attempt, its log line and the first-reading report.
  void heartbeat();
  // The connection-beat report: with ConEn, the cloud switch and a linked account, the state
  // record goes to the cloud service. While `active` is lowered the beat first asks the
  // service for the account (one account query), and reports when its answer raises it. A beat
  // while the previous beat's query is still unanswered does nothing.
  void connectionBeat();

  // The state record as it is now.
  ConnectState state() const;
  // Waits until the account query and the reports that the beats started have ended (tests).
  void settle() const;

 private:
  struct Cloud;  // the state record and the cloud work in flight, shared with the cloud thread

  PollerInputs in_;
  std::shared_ptr<Cloud> cloud_;
};

struct PollerTiming {
  std::chrono::milliseconds heartbeat{2000};
  std::chrono::milliseconds connbeat{300000};
  std::chrono::milliseconds pause{1000};  // the sleep at the top of every pass of the loop
};

// Runs the poller for ever.
[[noreturn]] void perioder(PollerInputs inputs, PollerTiming timing = {});

}  // namespace quarno
