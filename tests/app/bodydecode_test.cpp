// Posted settings bodies: the choice of decoder by content type, form fields, multipart forms,
// XML, and compressed bodies, bombs included.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/bodydecode.h"

namespace quarno {
namespace {

using namespace std::string_literals;

// ---- Compressed forms of a text --------------------------------------------------------------

enum class Wrap { gzip, zlib, raw };

// Compresses `repeat` copies of `text` as one stream.
std::string deflated(std::string_view text, Wrap wrap, std::size_t repeat = 1) {
  // Zeroed so that its allocator pointers are null, which makes zlib use its own allocation
  // functions.
  z_stream stream{};
  // zlib picks the wrapper from this number: 15 is the window size (2^15 bytes), adding 16 asks
  // for a gzip header and trailer, and a negative value gives bare deflate data without either.
  int windowBits = wrap == Wrap::gzip ? 15 + 16 : wrap == Wrap::zlib ? 15 : -15;
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  unsigned char chunk[65536];
  // Each pass hands the same text to the one open stream, so 256 copies of a megabyte are
  // compressed without ever lying in memory together. With a `repeat` of 0 nothing runs and the
  // result is empty, not a valid stream.
  for (std::size_t i = 0; i < repeat; ++i) {
    // The cast is there because zlib declares its input pointer non-const by default; deflate only
    // reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    // Only the last copy ends the stream. Finishing earlier would close it and later copies could
    // not be added.
    int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    int result;
    // A full chunk means more output may be waiting, so the loop runs again. On the last copy it
    // also goes on until zlib reports the end of the stream, or the trailer could be missing.
    do {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      result = deflate(&stream, flush);
      // What deflate wrote is the chunk's size less the room it left, which may be nothing.
      out.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

std::string gzipped(std::string_view text) { return deflated(text, Wrap::gzip); }

// Compresses `repeat` copies of `text` as one brotli stream, the counterpart of deflated().
std::string brotlied(std::string_view text, std::size_t repeat = 1) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  // Quality trades time against size and changes nothing in the decoded text, so the long repeated
  // inputs can use the quick setting 1.
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, repeat > 1 ? 1 : 9);
  std::string out;
  for (std::size_t i = 0; i < repeat; ++i) {
    std::size_t availableIn = text.size();
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(text.data());
    BrotliEncoderOperation operation = i + 1 == repeat ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    // Three things keep a pass going: input not yet taken, a last copy whose stream isn't
    // finished, and output still held by the encoder. An empty text thus still yields a complete
    // stream, because the second condition holds at first.
    while (availableIn > 0 || (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)) ||
           BrotliEncoderHasMoreOutput(encoder)) {
      // With no output room offered, the encoder keeps its output inside, and
      // BrotliEncoderTakeOutput fetches it below.
      std::size_t availableOut = 0;
      EXPECT_TRUE(BrotliEncoderCompressStream(encoder, operation, &availableIn, &nextIn, &availableOut,
                                              nullptr, nullptr));
      // A size of 0 asks for as much as there is; the call then sets it to the number of bytes
      // returned. The bytes belong to the encoder and are valid only until its next call, so they
      // are copied at once.
      std::size_t size = 0;
      const std::uint8_t* data = BrotliEncoderTakeOutput(encoder, &size);
      out.append(reinterpret_cast<const char*>(data), size);
    }
  }
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

// ---- Cases ---------------------------------------------------------------------------------

struct BodyCase {
  std::string name;
  std::string contentType;
  std::string contentEncoding;
  // May hold zero bytes and compressed data, so it is handled by its length throughout.
  std::string body;
  std::function<void(Settings&)> change;  // what the body does to the zero record
  std::string error;                      // when not empty: the decoding fails with a text holding it
};

// googletest finds this by the argument's namespace and prints the case's name in failures;
// otherwise it would dump the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class Body : public testing::TestWithParam<BodyCase> {};

// Runs once for each row of the Body tables below. The record is compared after failures too, so a
// decoder that writes fields as it goes and then meets an error is caught: in
// mismatchFailsAndKeepsNothing the alias "x" is readable before the bad integer, yet must not show
// up in `settings`.
TEST_P(Body, decodesIntoTheZeroRecordOrFailsLeavingItAsItWas) {
  const BodyCase& c = GetParam();
  Settings settings;
  auto decoded = decodeSettingsBody(c.contentType, c.contentEncoding, c.body, settings);

  // Stays the zero record when an error is expected, which is what makes the last check prove that
  // a failure changed nothing.
  Settings expected;
  if (c.error.empty()) {
    ASSERT_TRUE(decoded) << decoded.error();
    // A row with {} for `change` holds an empty function, and calling that would throw. It stands
    // for a body that decodes to the zero record.
    if (c.change) c.change(expected);
  } else {
    ASSERT_FALSE(decoded) << "decoded, yet should fail with " << c.error;
    // The row's text need only occur somewhere in the message, so rows can name just the part that
    // matters.
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    EXPECT_EQ(decoded.error().find('\n'), std::string::npos) << "one log line";
  }
  // Comparing the JSON forms covers the fields it writes in one check and prints both records
  // readably when they differ.
  EXPECT_EQ(settingsJson(settings), settingsJson(expected));
}

// Must describe the same record as everyFieldXml and everyField(). No value is a zero, so a field
// that a decoder drops shows up as a difference.
const std::string everyFieldJson =
    R"({"ConEn":true,"ConUID":"u","ConDev":"d","ConAlias":"A&B","ConAlert":true,)"
    R"("ConAlertVal":-7,"ConAlertSens":3,"ConAlertTimeout":9})";
// Differs from the JSON on purpose-relevant points: the ampersand is escaped, one boolean is
// spelled 1, and line breaks and blanks stand between the elements.
const std::string everyFieldXml =
    "<?xml version=\"1.0\"?>\n<Settings>\n  <ConEn>true</ConEn><ConUID>u</ConUID><ConDev>d</ConDev>"
    "<ConAlias>A&amp;B</ConAlias><ConAlert>1</ConAlert><ConAlertVal>-7</ConAlertVal>"
    "<ConAlertSens>3</ConAlertSens><ConAlertTimeout>9</ConAlertTimeout>\n</Settings>";
// The values go by position, so the order must match the declaration of Settings.
void everyField(Settings& s) { s = {true, "u", "d", "A&B", true, -7, 3, 9}; }

const std::string json = "application/json";
const std::string form = "application/x-www-form-urlencoded";
const std::string xml = "application/xml";

// clang-format off
INSTANTIATE_TEST_SUITE_P(ContentType, Body, testing::Values(
    BodyCase{"json", json, "", everyFieldJson, everyField, ""},
    BodyCase{"jsonWithCharset", "application/json; charset=utf-8", "", everyFieldJson, everyField, ""},
    BodyCase{"jsonInCapitals", "APPLICATION/JSON", "", everyFieldJson, everyField, ""},
    BodyCase{"jsonSuffix", "application/vnd.api+json; charset=utf-8", "", everyFieldJson, everyField, ""},
    BodyCase{"jsonSuffixInCapitals", "Application/Problem+JSON", "", everyFieldJson, everyField, ""},
    BodyCase{"xmlSuffix", "application/atom+xml", "", everyFieldXml, everyField, ""},
    BodyCase{"suffixKeepsTheType", "image/svg+xml", "", everyFieldXml, {}, "Unprocessable Entity"},
    BodyCase{"plusOnlyInParameter", "application/json; profile=a+b", "", everyFieldJson, everyField, ""},
    BodyCase{"plusOnlyInParameterOfOtherType", "text/plain; x=a+json", "", everyFieldJson, {}, "Unprocessable Entity"},
    BodyCase{"suffixUpToParameter", "application/foo+json;x=1", "", everyFieldJson, everyField, ""},
    BodyCase{"typeIsChosenByItsBeginning", "application/jsonp", "", everyFieldJson, everyField, ""},
    BodyCase{"noContentType", "", "", everyFieldJson, {}, "Unprocessable Entity"},
    BodyCase{"textPlain", "text/plain", "", everyFieldJson, {}, "Unprocessable Entity"},
    BodyCase{"blankBeforeType", " application/json", "", everyFieldJson, {}, "Unprocessable Entity"},
    BodyCase{"textXml", "text/xml; charset=utf-8", "", everyFieldXml, everyField, ""},
    BodyCase{"formType", form, "", "ConEn=on", [](Settings& s) { s.ConEn = true; }, ""}));

// Names match in any letter case and null leaves a field at zero, but a value of the wrong type
// fails the whole body. Positions count from 1: in {"ConAlias":} the brace takes column 1, the
// quoted name 2 to 11, the colon 12, so the unexpected brace is at 13. An empty body is an error
// here, while an empty form is not.
INSTANTIATE_TEST_SUITE_P(Json, Body, testing::Values(
    BodyCase{"emptyObjectGivesZeros", json, "", "{}", {}, ""},
    BodyCase{"topLevelNullGivesZeros", json, "", "null", {}, ""},
    BodyCase{"nullMemberStaysZero", json, "", R"({"ConAlertVal":null,"conalias":"x"})",
             [](Settings& s) { s.ConAlias = "x"; }, ""},
    BodyCase{"mismatchFailsAndKeepsNothing", json, "", R"({"ConAlias":"x","ConAlertVal":"5"})", {},
             "member \"ConAlertVal\" can't take a string"},
    BodyCase{"fractionFails", json, "", R"({"ConAlertVal":2.5})", {}, "ConAlertVal"},
    BodyCase{"topLevelArrayFails", json, "", "[]", {}, "not an object"},
    BodyCase{"malformedFails", json, "", R"({"ConAlias":})", {}, "at line 1, column 13"},
    BodyCase{"emptyBodyFails", json, "", "", {}, "line 1"}));

// Escapes are undone before values are converted: %2B3 becomes +3 and is read as 3. They are
// checked even in fields that are otherwise skipped, so x=% fails. A later repeat replaces the
// earlier value even when empty, so ConAlias=a&ConAlias= ends empty. The content encoding has no
// effect on forms: encodingIgnored sends plain text marked gzip. The s suffix on the expected text
// keeps its zero byte, where a plain literal would end.
INSTANTIATE_TEST_SUITE_P(Form, Body, testing::Values(
    BodyCase{"everyField", form, "",
             "ConEn=true&ConUID=u&ConDev=d&ConAlias=A%26B&ConAlert=1&ConAlertVal=-7&ConAlertSens=%2B3"
             "&ConAlertTimeout=9", everyField, ""},
    BodyCase{"emptyBody", form, "", "", {}, ""},
    BodyCase{"namesInAnyCaseUnknownSkipped", form, "", "conalias=Lab&CONALERTVAL=4&Other=x&=y&&ConAlias2=z",
             [](Settings& s) { s.ConAlias = "Lab"; s.ConAlertVal = 4; }, ""},
    BodyCase{"escapedName", form, "", "Con%41lias=x", [](Settings& s) { s.ConAlias = "x"; }, ""},
    BodyCase{"plusIsABlank", form, "", "ConAlias=Lab+1%2B2", [](Settings& s) { s.ConAlias = "Lab 1+2"; }, ""},
    BodyCase{"textKeepsBlanksAndBytes", form, "", "ConAlias=+%00%FF+", [](Settings& s) { s.ConAlias = " \0\xFF "s; }, ""},
    BodyCase{"valueWithEquals", form, "", "ConAlias=a=b", [](Settings& s) { s.ConAlias = "a=b"; }, ""},
    BodyCase{"nameWithoutValue", form, "", "ConAlias&ConEn", {}, ""},
    BodyCase{"lastRepeatWins", form, "", "ConAlertVal=5&conalertval=6&ConAlias=a&ConAlias=",
             [](Settings& s) { s.ConAlertVal = 6; }, ""},
    BodyCase{"encodingIgnored", form, "gzip", "ConEn=1", [](Settings& s) { s.ConEn = true; }, ""},
    BodyCase{"badEscape", form, "", "ConAlias=%zz", {}, "malformed form body"},
    BodyCase{"escapeCutShort", form, "", "ConAlias=a%4", {}, "malformed form body"},
    BodyCase{"badEscapeInUnknownField", form, "", "x=%", {}, "malformed form body"},
    BodyCase{"badBoolean", form, "", "ConAlias=ok&ConEn=maybe", {}, "field ConEn is not a boolean"},
    BodyCase{"badInteger", form, "", "ConAlertVal=1.5", {}, "field ConAlertVal is not a 64-bit integer"}));

// The spellings of booleans and integers, shared by forms, multipart forms and XML.
struct ValueCase {
  // The raw spelling; the test escapes or wraps it as each format needs.
  std::string text;
  std::optional<bool> boolean;          // nothing: fails
  std::optional<std::int64_t> integer;  // nothing: fails
};
// The quotes make blank and empty spellings visible in a failure.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class Value : public testing::TestWithParam<ValueCase> {};

// Escapes every byte, letters and digits too, so nothing in the spelling can act as form syntax:
// "+42" becomes %2B%34%32, and its plus is not read as a blank.
std::string urlEscaped(std::string_view text) {
  std::string out;
  // The bytes must be unsigned: a signed 0xEF would widen to a negative int and print as more than
  // two digits.
  for (unsigned char c : text) {
    // Room for the percent sign, two digits and the closing zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

// Puts one spelling into three body formats, first in a boolean field and then in an integer
// field, and expects the same outcome from all three. A change to the conversion in one decoder
// alone fails here.
TEST_P(Value, convertsAlikeInFormsMultipartAndXml) {
  const ValueCase& c = GetParam();
  const std::string multipartType = "multipart/form-data; boundary=b";
  auto multipart = [&](std::string_view name) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + c.text +
           "\r\n--b--\r\n";
  };
  // CDATA lets the spelling stand unescaped, so a row's text must not contain the sequence that
  // closes it.
  auto xmlBody = [&](std::string_view name) {
    return "<s><" + std::string(name) + "><![CDATA[" + c.text + "]]></" + std::string(name) + "></s>";
  };
  for (const auto& [what, type, boolBody, intBody] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"form", form, "ConAlert=" + urlEscaped(c.text), "ConAlertSens=" + urlEscaped(c.text)},
           {"multipart", multipartType, multipart("ConAlert"), multipart("ConAlertSens")},
           {"xml", xml, xmlBody("ConAlert"), xmlBody("ConAlertSens")}}) {
    Settings settings;
    auto decoded = decodeSettingsBody(type, "", boolBody, settings);
    // Success itself is compared with whether the row has a value, so both wrongly accepted and
    // wrongly refused spellings fail.
    EXPECT_EQ(decoded.has_value(), c.boolean.has_value()) << what << " boolean";
    if (decoded && c.boolean) {
      EXPECT_EQ(settings.ConAlert, *c.boolean) << what;
    }

    // Each decode starts from the zero record, so nothing from the boolean body carries over.
    settings = {};
    decoded = decodeSettingsBody(type, "", intBody, settings);
    EXPECT_EQ(decoded.has_value(), c.integer.has_value()) << what << " integer";
    if (decoded && c.integer) {
      EXPECT_EQ(settings.ConAlertSens, *c.integer) << what;
    }
  }
}

constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

// Each row gives the text, then its boolean, then its integer, with {} where conversion must fail.
// Blanks around a value are dropped but not those inside: " on\n" is true, "o n" fails. Empty or
// all-blank text is false and 0. "2" is an integer but no boolean. 9223372036854775808 is one
// above the maximum and must fail, not wrap or stop at the limit. One sign is allowed, so "+42" is
// 42 while "+-1" fails.
INSTANTIATE_TEST_SUITE_P(Spellings, Value, testing::Values(
    ValueCase{"true", true, {}}, ValueCase{"TRUE", true, {}}, ValueCase{"True", true, {}},
    ValueCase{"false", false, {}}, ValueCase{"FaLsE", false, {}},
    ValueCase{"on", true, {}}, ValueCase{"OFF", false, {}}, ValueCase{"yes", true, {}}, ValueCase{"No", false, {}},
    ValueCase{"1", true, 1}, ValueCase{"0", false, 0}, ValueCase{"", false, 0}, ValueCase{" \t\r\n", false, 0},
    ValueCase{" on\n", true, {}}, ValueCase{"2", {}, 2}, ValueCase{"t", {}, {}}, ValueCase{"o n", {}, {}},
    ValueCase{"42", {}, 42}, ValueCase{"+42", {}, 42}, ValueCase{"-7", {}, -7}, ValueCase{" 007 ", {}, 7},
    ValueCase{"-0", {}, 0}, ValueCase{"9223372036854775807", {}, int64Max},
    ValueCase{"-9223372036854775808", {}, int64Min}, ValueCase{"9223372036854775808", {}, {}},
    ValueCase{"-9223372036854775809", {}, {}}, ValueCase{"1.5", {}, {}}, ValueCase{"1e3", {}, {}},
    ValueCase{"0x10", {}, {}}, ValueCase{"4 2", {}, {}}, ValueCase{"+-1", {}, {}}, ValueCase{"--1", {}, {}},
    ValueCase{"+", {}, {}}, ValueCase{"-", {}, {}}, ValueCase{"1_000", {}, {}},
    ValueCase{"\xEF\xBC\x91", {}, {}}));  // a full-width digit one

// A delimiter line is two hyphens and the boundary, hence the six hyphens in part(), and the
// closing line has two more at its end.
const std::string multipartType = "multipart/form-data; boundary=----XyZ";
// Builds one part without the closing line, which each row adds itself. `extra` follows the name's
// closing quote directly, so it must start with "; " for a further parameter or with a line break
// for a further header. The final line break belongs to the next delimiter, not to the value.
std::string part(std::string_view name, std::string_view value, std::string_view extra = "") {
  return "------XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" +
         std::string(extra) + "\r\n\r\n" + std::string(value) + "\r\n";
}

// In filesSkipped the ConAlertVal part holds "x", which would fail as an integer, so success shows
// that even an empty filename marks a part as a file. The quoted boundary a;b=c holds both
// separators of the header's parameters, so splitting without regard to quotes would break it. A
// body without its closing line fails although its parts are whole.
INSTANTIATE_TEST_SUITE_P(Multipart, Body, testing::Values(
    BodyCase{"everyField", multipartType, "",
             part("ConEn", "on") + part("ConUID", "u") + part("ConDev", "d") + part("ConAlias", "A&B") +
             part("ConAlert", "true") + part("ConAlertVal", "-7") + part("ConAlertSens", "3") +
             part("ConAlertTimeout", "9") + "------XyZ--\r\n", everyField, ""},
    BodyCase{"preambleEpilogueAndPartHeaders", multipartType, "",
             "preamble\r\n" + part("conalias", "multi\r\nline", "\r\nContent-Type: text/plain; charset=utf-8") +
             "------XyZ--\r\nepilogue", [](Settings& s) { s.ConAlias = "multi\r\nline"; }, ""},
    BodyCase{"quotedBoundaryInCapitalsAndLateParameter", "Multipart/Form-Data; charset=x; BOUNDARY=\"a;b=c\"", "",
             "--a;b=c\r\ncontent-disposition: form-data; name=ConAlertVal\r\n\r\n12\r\n--a;b=c--",
             [](Settings& s) { s.ConAlertVal = 12; }, ""},
    BodyCase{"filesSkipped", multipartType, "",
             part("ConAlias", "file text", "; filename=\"a.txt\"") + part("ConAlertVal", "x", "; filename=\"\"") +
             part("ConAlertSens", "5") + "------XyZ--",
             [](Settings& s) { s.ConAlertSens = 5; }, ""},
    BodyCase{"partsWithoutNameSkipped", multipartType, "",
             "------XyZ\r\n\r\nno headers\r\n------XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n" +
             part("ConEn", "1") + "------XyZ--", [](Settings& s) { s.ConEn = true; }, ""},
    BodyCase{"lastRepeatWins", multipartType, "",
             part("ConAlias", "a") + part("CONALIAS", "b") + "------XyZ--", [](Settings& s) { s.ConAlias = "b"; }, ""},
    BodyCase{"emptyValue", multipartType, "", part("ConAlias", "") + "------XyZ--", {}, ""},
    BodyCase{"noBoundaryParameter", "multipart/form-data", "", part("ConEn", "1") + "------XyZ--", {},
             "without a boundary"},
    BodyCase{"otherBoundary", "multipart/form-data; boundary=other", "", part("ConEn", "1") + "------XyZ--", {},
             "malformed multipart body"},
    BodyCase{"noClosingLine", multipartType, "", part("ConEn", "1"), {}, "malformed multipart body"},
    BodyCase{"headersCutShort", multipartType, "", "------XyZ\r\nContent-Disposition: form-data; name=ConEn", {},
             "malformed multipart body"},
    BodyCase{"emptyBody", multipartType, "", "", {}, "malformed multipart body"},
    BodyCase{"badValue", multipartType, "", part("ConAlertVal", "ten") + "------XyZ--", {},
             "field ConAlertVal is not a 64-bit integer"}));

// Only direct children of the root count as fields: ConEn inside Other is ignored, and so is a
// root that is itself called ConAlias. An empty element overwrites an earlier 5 with 0. &#233;
// must come out as the UTF-8 bytes C3 A9, while an entity declared in the DOCTYPE stays as the
// literal text &x;.
INSTANTIATE_TEST_SUITE_P(Xml, Body, testing::Values(
    BodyCase{"everyField", xml, "", everyFieldXml, everyField, ""},
    BodyCase{"anyRootNameAndLetterCase", xml, "", "<root><conalias>Lab</conalias><CONEN>on</CONEN></root>",
             [](Settings& s) { s.ConAlias = "Lab"; s.ConEn = true; }, ""},
    BodyCase{"unknownElementsSkippedWhateverTheyHold", xml, "",
             "<s a=\"1\">text<Other><ConEn>true</ConEn></Other><ConAlertVal>2</ConAlertVal><!-- c --></s>",
             [](Settings& s) { s.ConAlertVal = 2; }, ""},
    BodyCase{"textKeptAsItStands", xml, "", "<s><ConAlias> a &lt;b&gt; &#233; </ConAlias></s>",
             [](Settings& s) { s.ConAlias = " a <b> \xC3\xA9 "; }, ""},
    BodyCase{"blankTextKept", xml, "", "<s><ConAlias> </ConAlias></s>", [](Settings& s) { s.ConAlias = " "; }, ""},
    BodyCase{"textAndCdataJoined", xml, "", "<s><ConAlias>a<![CDATA[<&>]]>b<!-- c -->c</ConAlias></s>",
             [](Settings& s) { s.ConAlias = "a<&>bc"; }, ""},
    BodyCase{"emptyElementIsZero", xml, "", "<s><ConAlertVal>5</ConAlertVal><ConAlertVal/></s>", {}, ""},
    BodyCase{"lastRepeatWins", xml, "", "<s><ConAlias>a</ConAlias><ConAlias>b</ConAlias></s>",
             [](Settings& s) { s.ConAlias = "b"; }, ""},
    BodyCase{"emptyRoot", "text/xml", "", "<Settings/>", {}, ""},
    BodyCase{"byteOrderMarkAndDeclaration", xml, "", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><s><ConEn>1</ConEn></s>",
             [](Settings& s) { s.ConEn = true; }, ""},
    BodyCase{"doctypeEntitiesNotExpanded", xml, "",
             "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><s><ConAlias>&x;</ConAlias></s>",
             [](Settings& s) { s.ConAlias = "&x;"; }, ""},
    BodyCase{"nestedElementInFieldFails", xml, "", "<s><ConAlias><b>x</b></ConAlias></s>", {},
             "element ConAlias holds elements"},
    BodyCase{"fieldsOfTheRootOnly", xml, "", "<ConAlias>x</ConAlias>", {}, ""},
    BodyCase{"badValue", xml, "", "<s><ConEn>yes please</ConEn></s>", {}, "field ConEn is not a boolean"},
    BodyCase{"malformed", xml, "", "<s><ConAlias>x</s>", {}, "malformed XML body"},
    BodyCase{"twoRoots", xml, "", "<s/><t/>", {}, "malformed XML body"},
    BodyCase{"emptyBody", xml, "", "", {}, "malformed XML body"},
    BodyCase{"jsonBody", xml, "", everyFieldJson, {}, "malformed XML body"}));

// Two gzip members are joined before parsing, so {"ConAlias": and "Lab"} make one object. The name
// deflate covers both zlib-wrapped and raw data. Other names, GZIP included, leave the body as it
// is, and the JSON parser then trips over the compressed bytes. corruptGzip flips bits in the
// middle and at the fifth byte from the end, the last byte of the checksum, which is followed by
// the four-byte length.
INSTANTIATE_TEST_SUITE_P(Compressed, Body, testing::Values(
    BodyCase{"gzipJson", json, "gzip", gzipped(everyFieldJson), everyField, ""},
    BodyCase{"gzipXml", xml, "gzip", gzipped(everyFieldXml), everyField, ""},
    BodyCase{"gzipMembersInARow", json, "gzip", gzipped("{\"ConAlias\":") + gzipped("\"Lab\"}"),
             [](Settings& s) { s.ConAlias = "Lab"; }, ""},
    BodyCase{"deflateZlib", json, "deflate", deflated(everyFieldJson, Wrap::zlib), everyField, ""},
    BodyCase{"deflateRaw", xml, "deflate", deflated(everyFieldXml, Wrap::raw), everyField, ""},
    BodyCase{"br", json, "br", brotlied(everyFieldJson), everyField, ""},
    BodyCase{"brotli", xml, "brotli", brotlied(everyFieldXml), everyField, ""},
    BodyCase{"otherEncodingLeavesBody", json, "identity", everyFieldJson, everyField, ""},
    BodyCase{"encodingNamesAreExact", json, "GZIP", gzipped(everyFieldJson), {}, "syntax error"},
    BodyCase{"encodingWithBlank", json, "gzip ", gzipped(everyFieldJson), {}, "syntax error"},
    BodyCase{"plainBodyCalledGzip", json, "gzip", everyFieldJson, {}, "malformed gzip body"},
    BodyCase{"corruptGzip", json, "gzip",
             [] { std::string z = gzipped(everyFieldJson); z[z.size() / 2] ^= 0x55; z[z.size() - 5] ^= 0x55; return z; }(),
             {}, "malformed gzip body"},
    BodyCase{"gzipCutShort", json, "gzip", gzipped(everyFieldJson).substr(0, 20), {}, "malformed gzip body: cut short"},
    BodyCase{"gzipThenGarbage", json, "gzip", gzipped(everyFieldJson) + "x", {}, "data after the end"},
    BodyCase{"emptyGzip", json, "gzip", "", {}, "malformed gzip body"},
    BodyCase{"corruptDeflate", json, "deflate", "\xFF\xFF\xFF\xFF", {}, "malformed deflate body"},
    BodyCase{"brotliCutShort", json, "br", brotlied(everyFieldJson).substr(0, 10), {}, "malformed brotli body"},
    BodyCase{"brotliThenGarbage", json, "br", brotlied(everyFieldJson) + "x", {}, "malformed brotli body"},
    BodyCase{"plainBodyCalledBrotli", json, "br", everyFieldJson, {}, "malformed brotli body"},
    BodyCase{"gzipOfAMismatch", json, "gzip", gzipped(R"({"ConEn":"yes"})"), {}, "ConEn"}));
// clang-format on

// ---- Bombs -----------------------------------------------------------------------------------

// The process's peak resident memory since the last reset, in kiB.
long peakResidentKib() {
  // Where this file can't be opened the loop reads nothing and the result is -1, which the caller
  // takes as not measured.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
// Writing 5 here makes Linux set the peak back to the current resident size. The temporary stream
// is closed, and so written out, before the function returns.
bool resetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }
// The current resident size in kiB, or -1 when it can't be read; the baseline for the growth.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Checks both the refusal and its cost: the decoder has to stop once the output passes the limit,
// not expand everything and measure it afterwards.
TEST(BodyBomb, smallBodiesThatExpandBeyondTheLimitAreRefusedWithoutTheirMemory) {
  constexpr std::size_t expanded = 256u << 20;  // 64 times the limit
  const std::string megabyteOfZeros(1u << 20, '0');
  // 256 MiB in pieces of 1 MiB makes 256 copies.
  const std::size_t copies = expanded / megabyteOfZeros.size();
  struct Bomb {
    // The encoding comes first here, while decodeSettingsBody takes the type first.
    std::string encoding, type, body;
  };
  std::vector<Bomb> bombs = {
      {"gzip", json, deflated(megabyteOfZeros, Wrap::gzip, copies)},
      {"deflate", xml, deflated(megabyteOfZeros, Wrap::zlib, copies)},
      {"br", json, brotlied(megabyteOfZeros, copies)},
  };
  // Many short gzip members in a row add up as well.
  std::string member = gzipped(megabyteOfZeros);
  // Each member expands to 1 MiB, well under the limit, so a count restarted at each member would
  // never refuse this body. Counted together, four members reach 4 MiB exactly and the fifth goes
  // over.
  Bomb members{"gzip", xml, ""};
  for (std::size_t i = 0; i < copies; ++i) members.body += member;
  bombs.push_back(std::move(members));

  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.encoding + " " + bomb.type);
    EXPECT_LT(bomb.body.size(), 1u << 20) << "a bomb is small";
    Settings settings;
    long before = residentKib();
    // The reset must come right before the decoding, or the peak would still include the building
    // of the bombs.
    bool measured = resetPeakResident();
    auto decoded = decodeSettingsBody(bomb.type, bomb.encoding, bomb.body, settings);
    long peak = peakResidentKib();
    ASSERT_FALSE(decoded);
    // The whole message is compared, so the refusal must come from the size limit and not from a
    // parser that rejects the zeros.
    EXPECT_EQ(decoded.error(), "decompressed body larger than 4194304 bytes");
    // Decoding the whole bomb would take its 256 MiB. The limit's 4 MiB and the decoder's
    // window stay far below half of that, even with a sanitizer's shadow memory on top.
    if (measured && before > 0 && peak > 0) {
      // Both figures are in kiB, so the bound is 128 MiB.
      EXPECT_LT(peak - before, 128 * 1024) << "kiB grown";
    }
  }
}

// Pins the limit from both sides: 4194304 bytes pass and 4194305 fail.
TEST(BodyBomb, aBodyThatExpandsToExactlyTheLimitIsTaken) {
  // A JSON text of exactly 4 MiB: the alias fills what the rest leaves.
  const std::string head = "{\"ConAlias\":\"", tail = "\"}";
  // The head takes 13 bytes and the tail 2, which leaves 4194289 letters for the alias.
  std::string text = head + std::string(maxDecodedBody - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(text.size(), maxDecodedBody);
  for (std::string encoding : {"gzip", "br"}) {
    Settings settings;
    std::string body = encoding == "gzip" ? gzipped(text) : brotlied(text);
    auto decoded = decodeSettingsBody(json, encoding, body, settings);
    ASSERT_TRUE(decoded) << encoding << ": " << decoded.error();
    EXPECT_EQ(settings.ConAlias.size(), maxDecodedBody - head.size() - tail.size());

    std::string longer = text;
    // The extra letter goes in just after the opening quote, so the text is still valid JSON and
    // only its size can make it fail.
    longer.insert(head.size(), "a");
    settings = {};
    body = encoding == "gzip" ? gzipped(longer) : brotlied(longer);
    EXPECT_FALSE(decodeSettingsBody(json, encoding, body, settings)) << encoding << ": one byte more";
  }
}

}  // namespace
}  // namespace quarno
