#include "mqtt/discovery.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "text/json.h"

namespace quarno {

std::optional<DeviceIdentity> parseIdentity(std::string_view answer) {
  if (!answer.starts_with("~I")) return std::nullopt;
  answer.remove_prefix(2);
  // A device that ends its lines with CR LF leaves the CR.
  if (answer.ends_with('\r')) answer.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t blank = answer.find(' ', start);
    fields.push_back(answer.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 5) return std::nullopt;
  for (auto field : fields) {
    if (field.empty()) return std::nullopt;
  }
  return DeviceIdentity{std::string(fields[0]), std::string(fields[1]), std::string(fields[4])};
}

std::string sensorId(std::string_view serial) {
  std::string id;
  for (char c : serial) {
    bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    id += kept ? c : '_';
  }
  return id;
}

SensorTopics sensorTopics(std::string_view prefix, std::string_view id) {
  std::string base = std::string(prefix) + "/" + std::string(id);
  std::string deviceId = "quarno_" + std::string(id);
  return {
      .temperature = base + "/temperature",
      .availability = base + "/availability",
      .discovery = "homeassistant/sensor/" + deviceId + "/temperature/config",
      .uniqueId = deviceId + "_temperature",
      .deviceId = deviceId,
  };
}

std::string discoveryRecord(const SensorTopics& topics, const DeviceIdentity& identity,
                            std::string_view alias) {
  std::string identifiers = "[";
  writeJsonString(identifiers, topics.deviceId);
  identifiers += "]";
  JsonObjectWriter device;
  device.raw("identifiers", identifiers)
      .string("name", alias)
      .string("model", identity.model)
      .string("serial_number", identity.serial)
      .string("sw_version", identity.version);
  JsonObjectWriter origin;
  origin.string("name", "quarno");

  JsonObjectWriter record;
  record.string("name", "Temperature")
      .string("unique_id", topics.uniqueId)
      .string("device_class", "temperature")
      .string("state_class", "measurement")
      .string("unit_of_measurement", "\u00b0C")
      .string("state_topic", topics.temperature)
      .string("availability_topic", topics.availability)
      .string("payload_available", availablePayload)
      .string("payload_not_available", unavailablePayload)
      .raw("device", device.finish())
      .raw("origin", origin.finish());
  return record.finish();
}

std::optional<std::string> temperaturePayload(double celsius) {
  if (!std::isfinite(celsius)) return std::nullopt;
  // Plain decimal whatever the exponent, shortest digits that read back as the same double:
  // home automation reads "1e-05" as no number.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, celsius, std::chars_format::fixed);
  if (error != std::errc{}) return std::nullopt;
  return std::string(buffer, end);
}

}  // namespace quarno
