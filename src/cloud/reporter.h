#pragma once
// The poller's state reports: the state record and its JSON form, the report call, and the
// reporter that sends them on the cloud thread so that a reading never waits for the cloud
// service: one report at a time, the newest one next.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/cloud.h"
#include "device/reading.h"

namespace quarno {

// The state record that the poller reports. JSON form, members in this order:
//   {"type":1,"value1":23.5,"alias":"QUARNO-1"}   (value2, alias, alert, alert_time only
//   when not zero/empty/false; value1 is null when not valid)
struct ConnectState {
  std::int64_t Type = 1;
  Reading Value1;
  std::int64_t Value2 = 0;
  std::string Alias;
  bool Alert = false;
  std::int64_t Alert_time = 0;
};

// The JSON body of a state report, or the reason there is none (Value1 infinite or NaN).
//   value1: 23.5 => 23.5, 0.0000005 => 5e-7, 1e21 => 1e+21, -0.0 => -0, not valid => null
std::expected<std::string, std::string> connectStateJson(const ConnectState& state);

// Posts the state record to `address` with the user id in the "id" header. The body is made
// now, from `state` as it is. A report that can't be formed fails at once and nothing is sent:
// no JSON form, or a user id or address that can't travel (startCloudCall). Otherwise the
// transfer's outcome and the reply are no failure of the report: consend waits for the
// transfer to end and succeeds; consendAsync hands the status to `done` (the reply's body is
// not read; the status is no concern of a reporter).
std::expected<void, CloudError> consend(std::string_view userId, std::string_view address,
                                        const ConnectState& state);
std::expected<void, CloudError> consendAsync(std::string_view userId, std::string_view address,
                                             const ConnectState& state, CloudDone done);

// Sends state reports without waiting for them. At most one report is in flight; a report
// made meanwhile waits for it, and a still later one takes the waiting one's place, since only
// the newest state is worth sending. Each report's body is the state as it was when it was
// made. As with consend: no retry, no log line, and a report that can't be formed (a value
// without JSON form, an address or user id that can't travel) sends nothing.
class StateReporter {
 public:
  StateReporter();
  ~StateReporter();
  StateReporter(const StateReporter&) = delete;
  StateReporter& operator=(const StateReporter&) = delete;

  void send(std::string_view userId, std::string_view address, const ConnectState& state);

  // Waits until no report is in flight or waiting (tests). A report ends at the latest when the
  // call's time limit strikes.
  void settle() const;

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // shared with the report in flight, which may outlive this
};

}  // namespace quarno
