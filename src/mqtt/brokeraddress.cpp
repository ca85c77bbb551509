/*
 * Turns the broker address of the command line into its fields by cutting one view into pieces:
 * the scheme, then the prefix behind the first slash, then the user up to the last @, which leaves
 * the host and the port. The first rule broken ends the parse with its reason, so a caller gets a
 * complete address or none. The name for log lines and the password lookup stand apart from the
 * parse.
 */
#include "mqtt/brokeraddress.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "text/utf8.h"

namespace quarno {
namespace {

// Characters that a host name or an IPv4 address may hold; IPv6 goes between brackets.
bool hostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool ipv6Character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// A byte that no part of the address may hold: blanks and controls.
bool controlOrBlank(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }

// Why a topic prefix or a user name is no text that an MQTT broker takes, or nothing: it must
// be well-formed UTF-8 without a control character (C0, DEL, C1) or a noncharacter (U+FDD0 to
// U+FDEF, and the last two code points of every plane: U+FFFE, U+FFFF, U+1FFFE, ...), which
// MQTT forbids or lets a broker refuse by closing the connection.
std::optional<std::string> badMqttText(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = wellFormedUtf8Length(text, at);
    // Has to return here: with a length of 0, `at` would never advance and the loop would not end.
    if (length == 0) return "that is not UTF-8";
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
    // Joins the payload bits of the bytes. For "é" (C3 A9), 0xc3 & 0x1f is 3, shifted to 0xc0, and
    // with 0x29 it gives 0xe9.
    std::uint32_t code = length == 1   ? byte(0)
                         : length == 2 ? ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f)
                         : length == 3 ? ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f)
                                       : ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) |
                                             ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return "with a control character";
    // The mask drops the plane and the lowest bit, so U+1FFFE and U+1FFFF both come out as 0xfffe
    // and one comparison covers every plane.
    if ((code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe) return "with a noncharacter";
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::expected<BrokerAddress, std::string> parseBrokerAddress(std::string_view url) {
  BrokerAddress address;
  for (char c : url) {
    if (controlOrBlank(c)) return std::unexpected("mqtt address with a blank or a control character");
  }
  if (url.starts_with("mqtt://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("mqtts://")) {
    url.remove_prefix(8);
    address.tls = true;
    address.port = 8883;
  } else {
    return std::unexpected("mqtt address must begin with mqtt:// or mqtts://");
  }

  // The prefix: everything after the first "/".
  std::string_view authority = url.substr(0, url.find('/'));
  if (authority.size() < url.size()) {
    std::string_view prefix = url.substr(authority.size() + 1);
    if (prefix.empty()) return std::unexpected("mqtt address with an empty topic prefix");
    for (std::size_t start = 0;;) {
      std::size_t slash = prefix.find('/', start);
      // For the last level `slash` is npos, and substr clamps the huge count to the rest. "home/"
      // goes round twice: "home", then an empty level at offset 5, which is refused.
      std::string_view level = prefix.substr(start, slash - start);
      if (level.empty()) return std::unexpected("mqtt topic prefix with an empty level");
      if (level.find_first_of("+#") != std::string_view::npos)
        return std::unexpected("mqtt topic prefix with a wildcard (+ or #)");
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (prefix.size() > longestTopicPrefix)
      return std::unexpected("mqtt topic prefix longer than " + std::to_string(longestTopicPrefix) + " bytes");
    if (prefix.starts_with('$'))
      return std::unexpected("mqtt topic prefix beginning with $ (the broker's own topics)");
    if (auto bad = badMqttText(prefix)) return std::unexpected("mqtt topic prefix " + *bad);
    address.prefix = std::string(prefix);
  }

  // Searching from the right keeps a password with an @ in one piece: "ha:p@ss@host" gives the
  // user part "ha:p@ss", whose colon leads to the message about the password rather than one about
  // the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (user.find(':') != std::string_view::npos)
      return std::unexpected(std::string("mqtt address with a password: put it in ") + mqttPasswordVariable);
    if (user.empty()) return std::unexpected("mqtt address with an empty user name");
    if (user.find('@') != std::string_view::npos) return std::unexpected("mqtt address with two @");
    if (auto bad = badMqttText(user)) return std::unexpected("mqtt user name " + *bad);
    address.user = std::string(user);
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("mqtt address with an unclosed [");
    host = authority.substr(1, close - 1);
    for (char c : host) {
      if (!ipv6Character(c)) return std::unexpected("mqtt address with a bad IPv6 address");
    }
    if (host.find(':') == std::string_view::npos)
      return std::unexpected("mqtt address with a bad IPv6 address");
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // The colon stays in `rest`, so "broker:" arrives below as ":" and is a bad port, not a
    // missing one.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    for (char c : host) {
      if (!hostCharacter(c)) return std::unexpected("mqtt address with a bad host name");
    }
  }
  if (host.empty()) return std::unexpected("mqtt address without a host");
  address.host = std::string(host);

  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() == 1) return std::unexpected("mqtt address with a bad port");
    std::string_view digits = rest.substr(1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first non-digit, so "1883x" is caught by `end`; a number too large
    // for `unsigned` is caught by `error`, and 70000 by the range.
    if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535 ||
        digits[0] == '+')
      return std::unexpected("mqtt address with a bad port");
    address.port = static_cast<std::uint16_t>(port);
  }
  return address;
}

std::string brokerName(const BrokerAddress& address) {
  // Puts back the brackets that the parse removed, since "::1:1883" would not show where the port
  // begins.
  std::string host = address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
  return std::string(address.tls ? "mqtts://" : "mqtt://") + host + ":" + std::to_string(address.port);
}

std::optional<std::string> mqttPassword() {
  const char* value = std::getenv(mqttPasswordVariable);
  if (value == nullptr) return std::nullopt;
  // Copied, because getenv returns a pointer into the environment, which a later change to it may
  // invalidate.
  return std::string(value);
}

}  // namespace quarno
