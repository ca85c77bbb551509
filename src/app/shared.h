#pragma once
// The objects that the tasks share: the device link, the poller and the web handlers.

#include <atomic>
#include <memory>

#include "app/models.h"
#include "device/history.h"
#include "device/reading.h"
#include "device/serial.h"

namespace quarno {

// Made once at start-up and never destroyed: the tasks run detached until the process ends
// (endProcess), and each of them may still be using any of these until that moment.
struct SharedState {
  SharedReading reading;
  std::atomic<bool> active{false};  // the cloud service confirmed the linked account
  DeviceChannel device;
  SharedSettings settings;
  // The readings since start, for the chart: made in web mode alone, before the poller starts.
  std::unique_ptr<ReadingHistory> history;
};

}  // namespace quarno
