#pragma once
// The MQTT broker that the readings go to, as the command line names it:
//   mqtt://[user@]host[:port][/prefix]     plain TCP, port 1883 unless given
//   mqtts://[user@]host[:port][/prefix]    TLS against the system's authorities, port 8883
// The password is never part of the address: it comes from the environment (mqttPassword).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarno {

struct BrokerAddress {
  bool tls = false;
  std::string user;  // empty: no login
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 1883;
  std::string prefix = "quarno";  // the first levels of every topic of this program

  bool operator==(const BrokerAddress&) const = default;
};

// The address of a --mqtt switch, or the reason it isn't one, such as
// "mqtt address without a host". Refused: another scheme, user:password@ (the password would
// show in ps), a port outside 1..65535, and a prefix with an empty level, "+" or "#"; a prefix
// that no broker would take or that would never work: one beginning with "$" (the broker's
// own topics, such as $SYS), one longer than longestTopicPrefix bytes, and a prefix or user
// name that isn't well-formed UTF-8 or holds a control character or a noncharacter (U+FFFF).
//   "mqtt://broker"                     => plain, broker:1883, prefix "quarno"
//   "mqtts://ha@10.0.0.2:8884/home/lab" => TLS, user "ha", 10.0.0.2:8884, prefix "home/lab"
//   "mqtt://[::1]"                      => plain, ::1:1883
std::expected<BrokerAddress, std::string> parseBrokerAddress(std::string_view url);

// The longest topic prefix taken: the topics below it (an MQTT topic holds at most 65,535
// bytes) keep room for the sensor's id, and a prefix this long is a mistake anyway.
inline constexpr std::size_t longestTopicPrefix = 1024;

// "mqtt://host:port" or "mqtts://[::1]:8883", for log lines (no user, no prefix).
std::string brokerName(const BrokerAddress& address);

// The environment variable that holds the broker password.
inline constexpr const char* mqttPasswordVariable = "QUARNO_MQTT_PASSWORD";

// The broker password from the environment, when set (an empty value is a password too).
std::optional<std::string> mqttPassword();

}  // namespace quarno
