/*
 * Turns the device's description of itself into what is published for its sensor. The answer is
 * cut into an identity, whose serial number becomes an id; the topics and the client id are built
 * from that id and the prefix. The discovery record joins topics and identity, so both must come
 * from the same device. The functions share no state.
 */
#include "mqtt/discovery.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "text/json.h"

namespace quarno {

std::optional<DeviceIdentity> parseIdentity(std::string_view answer) {
  if (!answer.starts_with("~I")) return std::nullopt;
  answer.remove_prefix(2);
  // Blanks at the end, the CR of a device that ends its lines with CR LF among them.
  answer = answer.substr(0, answer.find_last_not_of(" \t\r") + 1);
  if (answer.empty()) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t blank = answer.find(' ', start);
    fields.push_back(answer.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() < 5) return std::nullopt;
  // The model first, the revision, the date and the version last; the serial number is the
  // rest, blanks and all.
  std::size_t last = fields.size() - 1;
  // With at least five fields `last` is 4 or more, so `last - 2` can't wrap and the serial number
  // has at least field 1.
  for (std::size_t at : {std::size_t{0}, last - 2, last - 1, last}) {
    if (fields[at].empty()) return std::nullopt;
  }
  // All fields are views into `answer`, so the serial number is the span from field 1 to field
  // `last - 3`, inner blanks unchanged. "Q1 004711" makes six fields, `last` is 5, and the span
  // covers fields 1 and 2.
  const char* serialStart = fields[1].data();
  const char* serialEnd = fields[last - 3].data() + fields[last - 3].size();
  std::string_view serial(serialStart, static_cast<std::size_t>(serialEnd - serialStart));
  if (serial.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  return DeviceIdentity{std::string(fields[0]), std::string(serial), std::string(fields[last])};
}

std::string sensorId(std::string_view serial) {
  std::string id;
  for (char c : serial) {
    bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Works byte by byte, so a two-byte UTF-8 letter becomes "__".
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

std::string clientId(std::string_view prefix, std::string_view id) {
  // 64-bit FNV-1a: fixed by its definition, so the id stays the same across builds.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto add = [&hash](std::string_view text) {
    for (char c : text) {
      // Without the cast a negative `char` would be sign-extended, and the hash of non-ASCII text
      // would depend on the platform.
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  };
  add(prefix);
  // Keeps the boundary in the hash: "a" with "bc" and "ab" with "c" feed in different text.
  add("/");
  add(id);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "quarno";
  // Highest four bits first, leading zeros included, so the length is fixed.
  for (int shift = 60; shift >= 0; shift -= 4) text += digits[(hash >> shift) & 0xf];
  return text;
}

std::string deviceName(std::string_view alias, const DeviceIdentity& identity) {
  // Blanks only decide the choice; an alias with other characters is returned untrimmed.
  if (alias.find_first_not_of(" \t\r\n") == std::string_view::npos) return identity.model;
  return std::string(alias);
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
  // to_chars would write "inf" or "nan" here without an error.
  if (!std::isfinite(celsius)) return std::nullopt;
  // Plain decimal whatever the exponent, shortest digits that read back as the same double:
  // home automation reads "1e-05" as no number.
  char buffer[400];
  // The largest double has 309 digits before the point and the smallest needs 324 places after it,
  // so 400 characters hold either with its sign.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, celsius, std::chars_format::fixed);
  if (error != std::errc{}) return std::nullopt;
  return std::string(buffer, end);
}

}  // namespace quarno
