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
// version. Blanks at the end (a space, a tab, the CR of a CR LF line end) are no field; a
// serial number with blanks inside is what lies between the model and the last three fields.
//   "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3" => {"QUARNO-1", "Q1-004711", "v1.0.3"}
//   "~IQUARNO-1 Q1 004711 rev.C 2024-01-15 v1.0.3 " => {"QUARNO-1", "Q1 004711", "v1.0.3"}
struct DeviceIdentity {
  std::string model;
  std::string serial;
  std::string version;

  bool operator==(const DeviceIdentity&) const = default;
};

// The identity in a "~I" answer; none for "Err", another command's answer, fewer than five
// fields, or an empty field (two blanks in a row outside the serial number).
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

// The MQTT client id of the sensor under a topic prefix: "quarno" and 16 hexadecimal digits of
// a hash (64-bit FNV-1a) of "<prefix>/<id>". 22 bytes of letters and digits, which every MQTT
// 3.1.1 broker must take (at most 23 bytes of [0-9A-Za-z]); the same prefix and id give the
// same client id in every run and version, so a restarted quarno takes its old session's place.
//   ("quarno", "Q1-004711") => "quarno" + 16 hex digits
std::string clientId(std::string_view prefix, std::string_view id);

// The device's name in the discovery record: the display name (ConAlias), or the model from
// "~I" where the display name is empty or only blanks (Home Assistant would name the entity
// after the sensor alone, "sensor.temperature", which collides with other devices').
//   ("Küche", {"QUARNO-1", ...}) => "Küche"     ("", {"QUARNO-1", ...}) => "QUARNO-1"
std::string deviceName(std::string_view alias, const DeviceIdentity& identity);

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
