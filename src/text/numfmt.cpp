/*
 * Turns doubles into text for logs, JSON and fixed-decimal output. The log and JSON forms take the
 * shortest round-trip digits from toChars and differ in where they switch to e-notation, while the
 * fixed forms share printfFixed and its rounding.
 */
#include "text/numfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quarno {
namespace {

std::string toChars(double value, std::chars_format format) {
  char buffer[400];  // ample for any fixed-notation double
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

std::string printfFixed(const char* format, double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  // snprintf returns the length it wanted to write, or a negative number on failure; clamping
  // gives an empty string on failure and stays inside the buffer.
  return std::string(buffer, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof buffer) - 1)));
}

}  // namespace

std::string logNumber(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  std::string scientific = toChars(value, std::chars_format::scientific);
  auto e = scientific.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus is skipped: "1.234567e+06" is read from
  // "06" and gives 6, which is above 5 and keeps e-notation.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);
  if (value == 0 || (exponent >= -4 && exponent <= 5)) return toChars(value, std::chars_format::fixed);
  return scientific;
}

std::optional<std::string> jsonNumber(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    return toChars(value, std::chars_format::fixed);
  }
  std::string text = toChars(value, std::chars_format::scientific);
  auto e = text.find('e');
  // to_chars pads the exponent to two digits: "5e-07" => "5e-7"
  if (text.size() - e == 4 && text[e + 2] == '0') text.erase(e + 2, 1);
  return text;
}

std::string fixedOneDecimal(double value) { return printfFixed("%.1f", value); }

std::string wholeNumber(double value) { return printfFixed("%.0f", value); }

}  // namespace quarno
