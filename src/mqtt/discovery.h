#pragma once
// What the program publishes over MQTT for one sensor: its topics, the payloads of its reading
// and its availability, and the discovery record that makes home automation (Home Assistant)
// show the sensor by itself.

#include <optional>
#include <string>
#include <string_view>

namespace quarno {

// The device as its "~I" answer describes it: "~I" and five fields separated by single
// blanks, the model, the serial number, the hardware revision, the date and the firmware
// version.
//   "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3" => {"QUARNO-1", "Q1-004711", "v1.0.3"}
struct DeviceIdentity {
  std::string model;
  std::string serial;
  std::string version;

  bool operator==(const DeviceIdentity&) const = default;
};

// The identity in a "~I" answer; none for "Err", another command's answer, or a count of
// fields other than five.
std::optional<DeviceIdentity> parseIdentity(std::string_view answer);

// The sensor's id in topics and in discovery: the serial number with every character other
// than a letter, a digit, "-" and "_" replaced by "_" (topic levels and discovery ids allow
// no more). The same device keeps it across restarts and reinstalls.
//   "Q1-004711" => "Q1-004711"     "A/B 7" => "A_B_7"
std::string sensorId(std::string_view serial);

struct SensorTopics {
  std::string temperature;   // <prefix>/<id>/temperature: the reading, retained
  std::string availability;  // <prefix>/<id>/availability: "online" or "offline", retained
  std::string discovery;     // homeassistant/sensor/quarno_<id>/temperature/config
  std::string uniqueId;      // quarno_<id>_temperature
  std::string deviceId;      // quarno_<id>
};

SensorTopics sensorTopics(std::string_view prefix, std::string_view id);

// The topic on which Home Assistant says "online" when it starts: the discovery records go
// out again then.
inline constexpr std::string_view homeAssistantStatusTopic = "homeassistant/status";
inline constexpr std::string_view availablePayload = "online";
inline constexpr std::string_view unavailablePayload = "offline";

// The discovery record (Home Assistant's MQTT sensor schema), one line of JSON:
//   {"name":"Temperature","unique_id":"quarno_<id>_temperature","device_class":"temperature",
//    "state_class":"measurement","unit_of_measurement":"°C","state_topic":"…/temperature",
//    "availability_topic":"…/availability","payload_available":"online",
//    "payload_not_available":"offline","device":{"identifiers":["quarno_<id>"],"name":<alias>,
//    "model":<model>,"serial_number":<serial>,"sw_version":<version>},"origin":{"name":"quarno"}}
std::string discoveryRecord(const SensorTopics& topics, const DeviceIdentity& identity,
                            std::string_view alias);

// The payload of the temperature topic: the reading in plain decimal, shortest form ("23.5",
// "-4", "0.00001"); none for an infinite or NaN value, which no consumer reads as a number.
std::optional<std::string> temperaturePayload(double celsius);

}  // namespace quarno
