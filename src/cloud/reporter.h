#pragma once
// The poller's state reports, sent on the cloud thread so that a reading never waits for the
// cloud service: one report at a time, the newest one next.

#include <memory>
#include <string>
#include <string_view>

#include "cloud/cloud.h"

namespace quarno {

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
