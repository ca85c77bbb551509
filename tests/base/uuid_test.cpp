// UUIDs: the device id that a fresh start makes, and the written forms of a user id.

#include "base/uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>

namespace quarno {
namespace {

using namespace std::string_literals;

TEST(DeviceId, isAFreshCanonicalVersion4Uuid) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newUuid();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, canonical)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The written forms of a UUID that parseUuid takes, and near misses of each.
struct UuidCase {
  std::string text;
  std::optional<std::string> canonical;
};
void PrintTo(const UuidCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class UuidForms : public testing::TestWithParam<UuidCase> {};

TEST_P(UuidForms, giveTheCanonicalFormOrNothing) {
  EXPECT_EQ(parseUuid(GetParam().text), GetParam().canonical);
}

const std::string canonicalId = "0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Uuid, UuidForms, testing::Values(
    // 36 characters with hyphens.
    UuidCase{canonicalId, canonicalId},
    UuidCase{"0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C", canonicalId},
    UuidCase{"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},  // no version test
    UuidCase{"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
    UuidCase{"0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9g", std::nullopt},   // not hex
    UuidCase{"0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9 ", std::nullopt},
    UuidCase{"0e0b8c1e09a4d-4e7b-b1c2-0d5e6f7a8b9c", std::nullopt},   // hyphen missing
    UuidCase{"0e0b8c1-e9a4d-4e7b-b1c2-0d5e6f7a8b9c", std::nullopt},   // hyphen misplaced
    UuidCase{"0e0b8c1e-9a4d-4e7b-b1c20-d5e6f7a8b9c", std::nullopt},
    UuidCase{"+e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c", std::nullopt},
    // 32 hex digits.
    UuidCase{"0e0b8c1e9a4d4e7bb1c20d5e6f7a8b9c", canonicalId},
    UuidCase{"0E0B8C1E9a4d4E7BB1C20D5E6F7A8B9C", canonicalId},
    UuidCase{"0e0b8c1e9a4d4e7bb1c20d5e6f7a8b9x", std::nullopt},
    UuidCase{"0e0b8c1e-9a4d4e7bb1c20d5e6f7a8b9", std::nullopt},
    UuidCase{"0e0b8c1e9a4d4e7bb1c20d5e6f7a8b9", std::nullopt},      // 31
    UuidCase{"0e0b8c1e9a4d4e7bb1c20d5e6f7a8b9c0", std::nullopt},    // 33
    // 38 characters: the outer two are not looked at.
    UuidCase{"{0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C}", canonicalId},
    UuidCase{"(" + canonicalId + "]", canonicalId},
    UuidCase{"x" + canonicalId + "x", canonicalId},
    UuidCase{"{0e0b8c1e9a4d4e7bb1c20d5e6f7a8b9c}", std::nullopt},
    UuidCase{"{0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9z}", std::nullopt},
    UuidCase{"{" + canonicalId, std::nullopt},                       // 37
    // 45 characters: "urn:uuid:" in any letter case.
    UuidCase{"urn:uuid:" + canonicalId, canonicalId},
    UuidCase{"URN:UUID:0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C", canonicalId},
    UuidCase{"Urn:Uuid:" + canonicalId, canonicalId},
    UuidCase{"urn:uuid-" + canonicalId, std::nullopt},
    UuidCase{"urn:guid:" + canonicalId, std::nullopt},
    UuidCase{"urn:uuid:{" + canonicalId.substr(0, 35), std::nullopt},
    UuidCase{"urn:uuid:0e0b8c1e9a4d4e7bb1c20d5e6f7a8b9c", std::nullopt},  // 41
    // Neither.
    UuidCase{"", std::nullopt},
    UuidCase{"abc", std::nullopt},
    UuidCase{std::string(36, '-'), std::nullopt},
    UuidCase{canonicalId.substr(0, 35) + "\0"s, std::nullopt}));
// clang-format on

}  // namespace
}  // namespace quarno
