#pragma once
// UUIDs: making the device id, and reading the written forms of a user id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarno {

// A fresh version 4 UUID from the kernel's random source (getrandom), canonical form:
//   "3f2b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c"
// The error is the reason the random source failed.
std::expected<std::string, std::string> newUuid();

// A UUID in one of its four written forms, in the canonical form of newUuid: hexadecimal digits
// in either case, no test of version or variant.
//   "0E0B8C1E9A4D4E7BB1C20D5E6F7A8B9C"              => "0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c"
//   "0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c"          => the same
//   "{0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c}"        => the same (the outer two characters can
//                                                      be any: they are not looked at)
//   "URN:UUID:0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c" => the same ("urn:uuid:" in any case)
//   "abc", "0e0b8c1e-9a4d4e7b-b1c2-0d5e6f7a8b9c-"  => nothing
std::optional<std::string> parseUuid(std::string_view text);

}  // namespace quarno
