#pragma once
// The MQTT output: the sensor's reading, its availability and its discovery record on a
// broker, published from a thread of their own that alone owns the broker connection.
//
// Nothing here holds up the poller or the web server: the poller hands over each beat's
// Reading without waiting (beat), and only the latest one is kept; the display name is read
// from the settings as every other reader does, once a beat. A broker that is down, slow or
// refuses the login costs the thread its publishing, nothing else; it tries again with a
// growing, jittered pause (backoff.h) and logs one line per change of the connection's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device/reading.h"
#include "device/serial.h"
#include "mqtt/brokeraddress.h"

namespace quarno {

struct PublisherInputs {
  BrokerAddress broker;
  std::optional<std::string> password;  // with a user in the address only
  DeviceChannel& device;                // for the device's "~I" identity
  std::function<std::string()> alias;   // the display name as the settings hold it now
};

class MqttPublisher {
 public:
  explicit MqttPublisher(PublisherInputs inputs);
  // Stops and joins the thread; the broker sees the connection end without a word, so the
  // last will ("offline") goes out.
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Starts the publishing thread ("quarno-mqtt").
  void start();

  // Before the process ends (SIGTERM): publishes the availability "offline" and ends the
  // session cleanly, waiting at most `limit` for it. The thread publishes nothing after.
  void finish(std::chrono::milliseconds limit);

  // The Reading after a beat of the poller (valid or not). Never waits: it replaces the one
  // that the thread hasn't taken yet and wakes the thread.
  void beat(Reading reading);

 private:
  struct Link;  // the thread's own state: the connection, the topics, what was published
  struct Mailbox;

  PublisherInputs in_;
  std::unique_ptr<Mailbox> mailbox_;
  std::thread thread_;
};

}  // namespace quarno
