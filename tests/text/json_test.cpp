// The JSON form of the settings record and the reading rules, on texts in memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "app/models.h"
#include "text/json.h"

namespace quarno {
namespace {

using namespace std::string_literals;

// Runs JSON texts through applySettingsJson and compares the outcome, the message and the
// resulting record with a second fresh record that the case has changed by hand. The two records
// must begin equal, so the starting record has a fixed device name. Other tests call
// applyJsonObject with fields of their own, pin the wording and position of failure messages, and
// compare the writers' output character by character. A round trip then joins both halves: what
// settingsJson writes, applySettingsJson must read back unchanged.
Settings start() { return defaultSettings("dev-0"); }

// Malformed means that the text isn't one complete JSON value, and then no member applies.
// Mismatch means that the JSON is sound but a value doesn't fit its field, and then the other
// members still apply. Malformed wins when both hold: mismatchThenCutShort has 2.5 for an integer
// and then ends early, and even its good ConAlias must not arrive.
enum class Outcome { ok, malformed, mismatch };

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
struct ReadCase {
  std::string name;
  std::string text;
  Outcome outcome;
  std::function<void(Settings&)> change;  // what the text does to start(); nothing when empty
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ReadCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// Gives words to the comparison, so that a failure reads "malformed" against "ok" instead of two
// enumerator values.
std::string describe(Outcome outcome) {
  return outcome == Outcome::ok ? "ok" : outcome == Outcome::malformed ? "malformed" : "mismatch";
}

class ReadingRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadingRules, applyTheMembersOfTheText) {
  const ReadCase& c = GetParam();
  Settings settings = start();
  std::string message;
  auto result = applySettingsJson(c.text, settings, &message);

  // The order matters: error() may be read only once the result is known to have failed.
  Outcome outcome = result                                       ? Outcome::ok
                    : result.error() == SettingsError::malformed ? Outcome::malformed
                                                                 : Outcome::mismatch;
  EXPECT_EQ(describe(outcome), describe(c.outcome)) << message;
  // The message starts empty, so this checks both directions: success leaves it empty, and either
  // kind of failure fills it.
  EXPECT_EQ(result.has_value(), message.empty()) << "a failure carries a reason";

  Settings expected = start();
  // Calling an empty std::function throws, hence the test; a case without a change expects the
  // record to stay as it started.
  if (c.change) c.change(expected);
  EXPECT_EQ(settingsJson(settings), settingsJson(expected));
  EXPECT_TRUE(settings == expected) << "the same JSON, yet not the same bytes";
}

const std::string replacement = "\xEF\xBF\xBD";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Json, ReadingRules, testing::Values(
    // Well-formedness: nothing changes when the text isn't exactly one JSON value.
    ReadCase{"emptyObject", "{}", Outcome::ok, {}},
    ReadCase{"topLevelNull", " null\n", Outcome::ok, {}},
    ReadCase{"emptyText", "", Outcome::malformed, {}},
    ReadCase{"onlyWhiteSpace", " \n\t", Outcome::malformed, {}},
    ReadCase{"cutShort", R"({"ConAlias":"Lab","ConAlertVal":3)", Outcome::malformed, {}},
    ReadCase{"byteOrderMark", "\xEF\xBB\xBF{\"ConAlias\":\"Lab\"}", Outcome::malformed, {}},
    ReadCase{"textAfterValue", R"({"ConAlias":"Lab"} x)", Outcome::malformed, {}},
    ReadCase{"secondValue", R"({"ConAlias":"Lab"}{})", Outcome::malformed, {}},
    ReadCase{"nulByteAfterValue", "{\"ConAlias\":\"Lab\"}\0"s, Outcome::malformed, {}},
    ReadCase{"trailingComma", R"({"ConAlias":"Lab",})", Outcome::malformed, {}},
    ReadCase{"comment", R"({"ConAlias":"Lab"/**/})", Outcome::malformed, {}},
    ReadCase{"leadingZero", R"({"ConAlertVal":01})", Outcome::malformed, {}},
    ReadCase{"rawTabInString", "{\"ConAlias\":\"a\tb\"}", Outcome::malformed, {}},
    ReadCase{"badEscape", R"({"ConAlias":"\u00zz"})", Outcome::malformed, {}},
    ReadCase{"loneSurrogateCutShort", R"({"ConAlias":"\ud800)", Outcome::malformed, {}},
    ReadCase{"mismatchThenCutShort", R"({"ConAlias":"x","ConAlertVal":2.5,)", Outcome::malformed, {}},
    ReadCase{"trailingWhiteSpace", "{\"ConAlias\":\"Lab\"} \r\n", Outcome::ok,
             [](Settings& s) { s.ConAlias = "Lab"; }},
    // Top-level values other than an object or null.
    ReadCase{"topLevelArray", R"([{"ConAlias":"Lab"}])", Outcome::mismatch, {}},
    ReadCase{"topLevelString", R"("Lab")", Outcome::mismatch, {}},
    ReadCase{"topLevelNumber", "7", Outcome::mismatch, {}},
    ReadCase{"topLevelBoolean", "true", Outcome::mismatch, {}},
    // Values that fit their fields.
    ReadCase{"everyField",
             R"({"ConEn":true,"ConUID":"u","ConDev":"d","ConAlias":"Lab","ConAlert":true,)"
             R"("ConAlertVal":-7,"ConAlertSens":3,"ConAlertTimeout":0})",
             Outcome::ok, [](Settings& s) {
               // The values stand in the order in which Settings declares its fields. Each differs
               // from the one that start() gives, so a member that was skipped would show.
               s = {true, "u", "d", "Lab", true, -7, 3, 0};
             }},
    ReadCase{"int64Limits", R"({"ConAlertVal":9223372036854775807,"ConAlertSens":-9223372036854775808})",
             Outcome::ok, [](Settings& s) {
               // This limit is 2^63 - 1, which a double can't hold: it would round up to 2^63.
               // Integers therefore have to be read without a detour through floating point. One
               // more, in beyondInt64, is a mismatch.
               s.ConAlertVal = std::numeric_limits<std::int64_t>::max();
               s.ConAlertSens = std::numeric_limits<std::int64_t>::min();
             }},
    ReadCase{"negativeZero", R"({"ConAlertVal":-0})", Outcome::ok, [](Settings& s) { s.ConAlertVal = 0; }},
    ReadCase{"nullLeavesField", R"({"ConAlias":null,"ConAlertVal":null})", Outcome::ok, {}},
    ReadCase{"emptyStringEmpties", R"({"ConAlias":""})", Outcome::ok, [](Settings& s) { s.ConAlias = ""; }},
    // Keys: exact, else under case folding; unknown ones skipped whatever their value.
    ReadCase{"lowerCaseKey", R"({"conen":true})", Outcome::ok, [](Settings& s) { s.ConEn = true; }},
    ReadCase{"upperCaseKey", R"({"CONALERTTIMEOUT":9})", Outcome::ok, [](Settings& s) { s.ConAlertTimeout = 9; }},
    ReadCase{"escapedKey", R"({"Con\u0041lias":"Lab"})", Outcome::ok, [](Settings& s) { s.ConAlias = "Lab"; }},
    ReadCase{"longSFoldsToS", "{\"ConAlertSen\xC5\xBF\":4}", Outcome::ok, [](Settings& s) { s.ConAlertSens = 4; }},
    ReadCase{"otherLettersDontFold", "{\"ConAlertS\xC3\xA9ns\":4,\"ConAlia\xC3\x9F\":\"x\"}", Outcome::ok, {}},
    ReadCase{"keyWithInvalidUtf8", "{\"ConAlias\xFF\":\"x\"}", Outcome::ok, {}},
    ReadCase{"unknownMembers", R"({"zz":1e400,"Extra":[1,{"a":"b"}],"ConAlertVal":9})", Outcome::ok,
             [](Settings& s) { s.ConAlertVal = 9; }},
    ReadCase{"nestedKeysIgnored", R"({"x":{"ConEn":true,"ConAlias":"no"}})", Outcome::ok, {}},
    // Repeated keys apply in text order, also across letter case.
    ReadCase{"repeatedKey", R"({"ConAlertVal":2,"conalertval":3})", Outcome::ok, [](Settings& s) { s.ConAlertVal = 3; }},
    ReadCase{"repeatedAfterMismatch", R"({"ConAlertVal":"x","ConAlertVal":4})", Outcome::mismatch,
             [](Settings& s) { s.ConAlertVal = 4; }},
    ReadCase{"mismatchAfterValue", R"({"ConAlertVal":2,"ConAlertVal":"x"})", Outcome::mismatch,
             [](Settings& s) { s.ConAlertVal = 2; }},
    // Mismatches: the field keeps its value, the other members still apply.
    ReadCase{"stringForInteger", R"({"ConAlias":"Lab","ConAlertVal":"5","ConAlertSens":6})", Outcome::mismatch,
             [](Settings& s) { s.ConAlias = "Lab"; s.ConAlertSens = 6; }},
    ReadCase{"fraction", R"({"ConAlertVal":2.5})", Outcome::mismatch, {}},
    ReadCase{"exponent", R"({"ConAlertVal":1e3})", Outcome::mismatch, {}},
    ReadCase{"wholeWithFraction", R"({"ConAlertVal":10.0})", Outcome::mismatch, {}},
    ReadCase{"beyondInt64", R"({"ConAlertVal":9223372036854775808})", Outcome::mismatch, {}},
    ReadCase{"belowInt64", R"({"ConAlertVal":-9223372036854775809})", Outcome::mismatch, {}},
    ReadCase{"hugeExponent", R"({"ConAlertVal":1e400})", Outcome::mismatch, {}},
    ReadCase{"numberForBoolean", R"({"ConEn":1})", Outcome::mismatch, {}},
    ReadCase{"stringForBoolean", R"({"ConEn":"true"})", Outcome::mismatch, {}},
    ReadCase{"numberForText", R"({"ConAlias":5})", Outcome::mismatch, {}},
    ReadCase{"booleanForText", R"({"ConAlias":false})", Outcome::mismatch, {}},
    ReadCase{"booleanForInteger", R"({"ConAlertVal":true})", Outcome::mismatch, {}},
    ReadCase{"arrayForText", R"({"ConAlias":["a"]})", Outcome::mismatch, {}},
    ReadCase{"objectForInteger", R"({"ConAlertVal":{"ConAlertVal":1}})", Outcome::mismatch, {}},
    // Strings: escapes decoded, broken UTF-16 and UTF-8 become U+FFFD.
    ReadCase{"escapes", R"({"ConAlias":"q\"b\\s\/n\nt\t\u00e9\u0026"})", Outcome::ok,
             [](Settings& s) { s.ConAlias = "q\"b\\s/n\nt\t\xC3\xA9&"; }},
    ReadCase{"surrogatePair", R"({"ConAlias":"\ud83d\ude00"})", Outcome::ok,
             [](Settings& s) { s.ConAlias = "\xF0\x9F\x98\x80"; }},
    ReadCase{"loneSurrogates", R"({"ConAlias":"\ud800\ud83d\ude00\udc00|\ud800\u0041|\udbff"})", Outcome::ok,
             [](Settings& s) { s.ConAlias = replacement + "\xF0\x9F\x98\x80" + replacement + "|" + replacement + "A|" + replacement; }},
    ReadCase{"escapedBackslashIsNoSurrogate", R"({"ConAlias":"\\ud800"})", Outcome::ok,
             [](Settings& s) { s.ConAlias = "\\ud800"; }},
    ReadCase{"invalidUtf8", "{\"ConAlias\":\"a\xFF" "b\xED\xA0\x80|\xF0\x9F\x98\"}", Outcome::ok,
             [](Settings& s) { s.ConAlias = "a" + replacement + "b" + replacement + replacement + replacement + "|" +
                                            replacement + replacement + replacement; }},
    ReadCase{"nulCharacter", R"({"ConAlias":"a\u0000b"})", Outcome::ok, [](Settings& s) { s.ConAlias = "a\0b"s; }},
    // Nesting: deep is fine, absurdly deep is refused rather than exhausting the stack.
    ReadCase{"deepButFine", R"({"x":)" + std::string(250, '[') + std::string(250, ']') + R"(,"ConAlertVal":8})",
             Outcome::ok, [](Settings& s) { s.ConAlertVal = 8; }},
    ReadCase{"tooDeep", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"ConAlertVal":8})",
             Outcome::malformed, {}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });
// clang-format on

TEST(JsonReading, failureMessagesSayWhereAndWhat) {
  // One message string serves all four calls, so each failure must replace the earlier text rather
  // than add to it.
  Settings settings = start();
  std::string message;
  (void)applySettingsJson("{\"ConEn\":true,\n\"a\":}", settings, &message);
  EXPECT_EQ(message, "syntax error at line 2, column 5");
  (void)applySettingsJson("{} x", settings, &message);
  // The blank after {} is allowed and skipped; the position is that of the x.
  EXPECT_EQ(message, "text after the JSON value at line 1, column 4");
  (void)applySettingsJson("", settings, &message);
  EXPECT_EQ(message, "incomplete JSON at line 1, column 1");
  (void)applySettingsJson(R"({"ConAlertVal":"5","ConAlias":7})", settings, &message);
  // ConAlias can't take 7 either, but a later mismatch must not overwrite the first one's message.
  EXPECT_EQ(message, "member \"ConAlertVal\" can't take a string") << "the first mismatch";
}

TEST(JsonReading, exactKeyWinsOverFoldedOneAndKelvinSignFoldsToK) {
  // A record of another shape, as the account-creation reply and its "id" member.
  std::string lower = "-", upper = "-";
  bool kind = false;
  // Each entry pairs a key with the address of the variable to fill, and the variable's type
  // decides which JSON values fit. The order counts too, as it settles which field gets a key that
  // matches only by folding.
  RecordField fields[] = {{"id", &lower}, {"ID", &upper}, {"kind", &kind}};

  ASSERT_TRUE(applyJsonObject(R"({"ID":"a","Id":"b","\u212Aind":true})", fields));
  // "ID" goes to the second field although "id" stands earlier and folds equal. "Id" matches
  // neither exactly, so it falls to the first field and leaves this one at "a".
  EXPECT_EQ(upper, "a");
  EXPECT_EQ(lower, "b") << "no exact match: the first field that folds equal";
  EXPECT_TRUE(kind);

  auto wrongType = applyJsonObject(R"({"id":5})", fields);
  // An ASSERT rather than an EXPECT, because the next line reads error(), which needs a failed
  // result.
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().error, JsonReadError::mismatch);
}

TEST(JsonWriting, defaultRecordIsOneLineInFieldOrder) {
  EXPECT_EQ(
      settingsJson(defaultSettings("0f1e2d3c-4b5a-4697-8877-665544332211")),
      R"({"ConEn":false,"ConUID":"","ConDev":"0f1e2d3c-4b5a-4697-8877-665544332211",)"
      R"("ConAlias":"QUARNO-1","ConAlert":false,"ConAlertVal":1,"ConAlertSens":0,"ConAlertTimeout":5})");
  // The lowest int64 has no positive counterpart, so a writer that negated the number before
  // printing its digits would overflow here.
  Settings extremes{true, "u",
                    "d",  "a",
                    true, std::numeric_limits<std::int64_t>::min(),
                    -1,   std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(settingsJson(extremes),
            R"({"ConEn":true,"ConUID":"u","ConDev":"d","ConAlias":"a","ConAlert":true,)"
            R"("ConAlertVal":-9223372036854775808,"ConAlertSens":-1,"ConAlertTimeout":9223372036854775807})");
}

TEST(JsonWriting, textsAreEscapedByTheTable) {
  struct {
    std::string text, written;
  } cases[] = {
      {"A&B", R"("A\u0026B")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f\x7f", R"("\n\r\t\u0001\u001f)"
                             "\x7f\""},
      {"<a>", R"("\u003ca\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"x\xFF\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd\ufffd")"},
      {"\0"s, R"("\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeJsonString(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWriting, everyTextReadsBackAsItsWellFormedSelf) {
  // These texts are all valid UTF-8. A broken byte would come back as U+FFFD and the records would
  // differ.
  for (std::string alias : {"A&B"s, "<\"\\\n\x01\xE2\x80\xA8>"s, "a\0b"s, "\xF0\x9F\x98\x80 \xC3\xA9"s}) {
    Settings written = start();
    written.ConAlias = alias;
    // Starts from another device name, so equality at the end shows that ConDev came from the text
    // too, not just the alias.
    Settings read = defaultSettings("other");
    ASSERT_TRUE(applySettingsJson(settingsJson(written), read));
    EXPECT_EQ(read, written);
  }
}

TEST(JsonWriting, objectWriterKeepsOrderAndTakesRawValues) {
  JsonObjectWriter json;
  json.integer("type", 1).raw("value1", "23.5").null("n").string("alias", "Q<1>").boolean("alert", false);
  EXPECT_EQ(json.finish(), R"({"type":1,"value1":23.5,"n":null,"alias":"Q\u003c1\u003e","alert":false})");
  // With no members there is still an object to close, and no stray comma.
  EXPECT_EQ(JsonObjectWriter().finish(), "{}");
}

}  // namespace
}  // namespace quarno
