#pragma once
// Number texts of the system, each in the exact form its reader expects.

#include <optional>
#include <string>

namespace quarno {

// Shortest text that reads back as the same double; plain for decimal exponents -4..5, else
// e-notation with at least two exponent digits; infinities as +Inf/-Inf.
//   23.5 => "23.5", 23 => "23", 1e-5 => "1e-05", 1234567 => "1.234567e+06"
std::string logNumber(double value);

// JSON form: shortest round-trip digits, plain when 0 or 1e-6 <= |x| < 1e21, else e-notation
// without exponent padding. Infinities and NaN have no JSON form.
//   23.5 => "23.5", 5e-7 => "5e-7", 1e21 => "1e+21", -0.0 => "-0"
std::optional<std::string> jsonNumber(double value);

// printf "%.1f" (round half to even on the exact binary value), infinities as +Inf/-Inf.
//   23.25 => "23.2", 23.35 => "23.4", -0.04 => "-0.0"
std::string fixedOneDecimal(double value);

// printf "%.0f": 2.5 => "2", 3.5 => "4".
std::string wholeNumber(double value);

}  // namespace quarno
