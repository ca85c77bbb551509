// The web API in-process: its routes against the shared objects, with the device link and the
// cloud service played by the test.

#include <atomic>
#include <optional>
#include <thread>

#include "app/models.h"
#include "app/webapi.h"
#include "cloud/account.h"
#include "cloud_peer.h"
#include "device/reading.h"
#include "device/serial.h"
#include "device_sim.h"
#include "web_fixture.h"

using namespace webtest;

TEST(WebApi, SettingsAndStoredTemperature) {
  SharedSettings settings;
  settings.update([](Settings& s) { s = defaultSettings("dev"); });
  DeviceChannel device;
  std::atomic<bool> active{false};
  SharedReading reading;
  WebContext context{settings, device, active, reading};
  WebRouter router;
  router.routes = apiRoutes(context);

  Answer json = parseAnswers(answerRaw(router, get("/settings")))[0];
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, settingsJson(settings.copy()));

  Answer none = parseAnswers(answerRaw(router, get("/cmd/~G")))[0];
  EXPECT_EQ(none.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(none.body, "Bad Request");
  reading.store({23.25, true});
  Answer value = parseAnswers(answerRaw(router, get("/cmd/~G")))[0];
  EXPECT_EQ(value.body, "23.2");
  EXPECT_EQ(value.header("Content-Type"), text);
}

TEST(WebApi, AccountCreationReplyByTheReadingRules) {
  struct Case {
    std::string body;
    std::optional<std::string> id;  // nullopt: the body is no such reply
  };
  const Case cases[] = {
      {R"({"id":"u-7","balance":0})", "u-7"},
      {R"({"Id":"mixed"})", "mixed"},
      {R"({"id":"a","id":"b"})", "b"},
      {R"({"id":"caf\u00e9 \ud83d\ude00"})", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"{}", ""},
      {"null", ""},
      {R"({"id":null})", ""},
      {R"({"id":5})", std::nullopt},
      {R"({"id":{"value":"u-7"}})", std::nullopt},
      {R"(["u-7"])", std::nullopt},
      {R"("u-7")", std::nullopt},
      {"u-7", std::nullopt},
      {"", std::nullopt},
      {R"({"id":"u-7"} trailing)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decodeAccountCreated(c.body);
    ASSERT_EQ(decoded.has_value(), c.id.has_value());
    if (c.id) {
      EXPECT_EQ(decoded->id, *c.id);
    } else {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

namespace {

// The API's routes with an HTTPS peer as the cloud service, in a directory of their own for
// settings.json.
class WebApiCloud : public ::testing::Test {
 protected:
  WebApiCloud() {
    settings.update([](Settings& s) { s = defaultSettings("dev"); });
    router.routes = apiRoutes(context);
  }

  Answer ask(const std::string& request) { return parseAnswers(answerRaw(router, request))[0]; }

  quarno::test::TlsPeer peer;
  quarno::test::ScopedEnv url{"QUARNO_CLOUD_URL", peer.base()};
  quarno::test::ScopedEnv authority{"CURL_CA_BUNDLE", quarno::test::testCertificates().caFile};
  quarno::test::ScopedEnv proxy{"https_proxy", std::nullopt};
  quarno::test::TempDir dir;
  quarno::test::ScopedWorkingDir workingDir{dir.path()};
  SharedSettings settings;
  DeviceChannel device;
  std::atomic<bool> active{false};
  SharedReading reading;
  WebContext context{settings, device, active, reading};
  WebRouter router;
};

}  // namespace

TEST_F(WebApiCloud, AccountAnswersRaiseAndLowerTheActiveFlag) {
  struct Case {
    bool before;
    int status;
    bool after;
  };
  const Case cases[] = {
      {false, 200, true},  {false, 204, true}, {true, 200, true},   {true, 402, false}, {true, 404, false},
      {false, 401, false}, {true, 500, true},  {false, 503, false}, {true, 302, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.before << ", cloud answers " << c.status);
    active = c.before;
    std::string body = c.status == 204 ? "" : R"({"balance":3})";
    peer.answer(c.status, body);
    Answer answer = ask(get("/con/user", "GET", "id: not-a-uuid\r\n"));
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(active.load(), c.after);
  }

  // A call that fails leaves the flag as it is.
  quarno::test::ScopedEnv nowhere("QUARNO_CLOUD_URL",
                                  "https://127.0.0.1:" + std::to_string(quarno::test::closedPort()));
  for (bool before : {false, true}) {
    active = before;
    Answer answer = ask(get("/con/user"));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.body, "Internal Server Error");
    EXPECT_EQ(active.load(), before);
  }
}

TEST_F(WebApiCloud, RelaysDontHoldTheSettingsLockDuringTheCall) {
  // The peer says nothing until the client gives up; meanwhile the settings can be stored.
  quarno::test::ScopedTimeLimits limits({.connect = 5000ms, .whole = 8000ms});
  peer.behave(quarno::test::TlsPeer::Behaviour::silent);
  std::atomic<bool> callEnded{false};
  std::thread waiting([this, &callEnded] {
    EXPECT_EQ(ask(get("/con/user", "GET", "id: 0E0B8C1E9A4D4E7BB1C20D5E6F7A8B9C\r\n")).status(), 500);
    callEnded = true;
  });
  ASSERT_TRUE(peer.waitForConnections(1));
  Answer stored = ask(
      "POST /settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(stored.body, "OK");
  EXPECT_FALSE(callEnded.load()) << "the store waited for the cloud call";
  waiting.join();
  // The link came before the call and the store after it: the store stands.
  EXPECT_EQ(settings.copy(), Settings{});
}

namespace {

// A linked account, in memory and in settings.json, that an account creation may replace.
Settings linkedTo(std::string uid) {
  Settings settings = defaultSettings("dev");
  settings.ConEn = true;
  settings.ConUID = std::move(uid);
  return settings;
}

}  // namespace

TEST_F(WebApiCloud, AccountCreationKeepsTheIdOfASuccessOnly) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> storedId;  // nullopt: the settings stay as they were
  };
  const Case cases[] = {
      {200, R"({"id":"new-1"})", "new-1"},
      {201, R"({"id":"new-2","balance":0})", "new-2"},
      {299, R"({"id":"new-3"})", "new-3"},
      {200, R"({"balance":0})", ""},
      {200, "null", ""},
      {204, "", std::nullopt},  // no JSON
      {503, R"({"message":"maintenance"})", std::nullopt},
      {503, "null", std::nullopt},
      {404, R"({"id":"new-4"})", std::nullopt},
      {402, R"({"id":"new-5"})", std::nullopt},
      {302, R"({"id":"new-6"})", std::nullopt},
      {500, "internal error", std::nullopt},
      {500, "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    const Settings before = linkedTo("linked-uid");
    settings.update([&before](Settings& s) {
      s = before;
      ASSERT_TRUE(Write(s));
    });
    peer.answer(c.status, c.body);

    Answer answer = ask(get("/con/create", "POST"));
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body, c.body);
    Settings expected = before;
    if (c.storedId) expected.ConUID = *c.storedId;
    EXPECT_EQ(settings.copy(), expected);
    EXPECT_EQ(quarno::test::readFile(dir / "settings.json"), settingsJson(expected));
  }
}

// A created account's id is kept only when it is a sane text: at most 256 bytes of UTF-8
// without control characters. Any other id leaves the linked account, in memory and in the
// file, while the reply is relayed as it came.
TEST_F(WebApiCloud, AccountCreationKeepsOnlyASaneId) {
  struct Case {
    std::string name;
    std::string idJson;                   // the JSON text of "id" in the reply
    std::optional<std::string> storedId;  // nullopt: the linked account stays
  };
  const std::string fourByteLetter = "\xF0\x9F\x98\x80";
  std::string sixtyFourLetters;
  for (int i = 0; i < 64; ++i) sixtyFourLetters += fourByteLetter;
  const std::vector<Case> cases = {
      {"4 MB", "\"" + std::string(4'000'000, 'u') + "\"", std::nullopt},
      {"CR LF", R"("u-1\r\nX-Injected: 1")", std::nullopt},
      {"LF", R"("u-1\n")", std::nullopt},
      {"NUL", R"("u\u00001")", std::nullopt},
      {"tab", R"("u\t1")", std::nullopt},
      {"DEL", R"("u\u007f1")", std::nullopt},
      {"C1 control", R"("u\u00851")", std::nullopt},
      {"257 bytes", "\"" + std::string(257, 'u') + "\"", std::nullopt},
      {"256 bytes", "\"" + std::string(256, 'u') + "\"", std::string(256, 'u')},
      {"256 bytes of four-byte letters", "\"" + sixtyFourLetters + "\"", sixtyFourLetters},
      {"non-ASCII", R"("café-\u00e9-\ud83d\ude00-ü")",
       "caf\xC3\xA9-\xC3\xA9-" + fourByteLetter + "-\xC3\xBC"},
      {"blanks and punctuation", R"(" a-b_c.d/e+f=g~ ")", " a-b_c.d/e+f=g~ "},
      {"empty", R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings before = linkedTo("linked-uid");
    settings.update([&before](Settings& s) {
      s = before;
      ASSERT_TRUE(Write(s));
    });
    const std::string body = R"({"id":)" + c.idJson + R"(,"balance":0})";
    peer.answer(201, body);

    Answer answer = ask(get("/con/create", "POST"));
    EXPECT_EQ(answer.status(), 201);
    EXPECT_EQ(answer.body.size(), body.size());
    EXPECT_TRUE(answer.body == body);
    Settings expected = before;
    if (c.storedId) expected.ConUID = *c.storedId;
    EXPECT_TRUE(settings.copy() == expected) << settings.copy().ConUID.substr(0, 80);
    EXPECT_TRUE(quarno::test::readFile(dir / "settings.json") == settingsJson(expected));
  }
}

// GET /settings answers the record as it stands after every kind of change: a posted record,
// an account linked by the "id" header, a created account's id, a read of settings.json at
// start-up, and a change cut short by a throw.
TEST_F(WebApiCloud, SettingsAnswerFollowsEveryChange) {
  auto expectAnswerIsTheRecord = [this](const Settings& expected) {
    EXPECT_EQ(settings.copy(), expected);
    Answer answer = ask(get("/settings"));
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, settingsJson(expected));
  };
  expectAnswerIsTheRecord(defaultSettings("dev"));

  const std::string posted = R"({"ConEn":true,"ConUID":"posted","ConDev":"d-2","ConAlias":"Kitchen \"1\"",)"
                             R"("ConAlert":true,"ConAlertVal":-40,"ConAlertSens":3,"ConAlertTimeout":60})";
  Answer stored =
      ask("POST /settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(posted.size()) + "\r\n\r\n" + posted);
  ASSERT_EQ(stored.status(), 200);
  Settings expected{true, "posted", "d-2", "Kitchen \"1\"", true, -40, 3, 60};
  expectAnswerIsTheRecord(expected);

  const std::string uuid = "0b7e5a3c-9d1f-4c2a-8e6b-5f4d3c2b1a09";
  peer.answer(200, "{}");
  ask(get("/con/user", "GET", "id: " + uuid + "\r\n"));
  expected.ConUID = uuid;
  expectAnswerIsTheRecord(expected);

  peer.answer(201, R"({"id":"created-7"})");
  ask(get("/con/create", "POST"));
  expected.ConUID = "created-7";
  expectAnswerIsTheRecord(expected);

  // Start-up: the file read over fresh defaults.
  Settings inFile = expected;
  inFile.ConAlias = "from the file";
  ASSERT_TRUE(Write(inFile));
  loadSettings(settings);
  expectAnswerIsTheRecord(inFile);

  EXPECT_THROW(settings.update([](Settings& s) {
    s.ConAlertVal = 99;
    throw std::runtime_error("cut short");
  }),
               std::runtime_error);
  inFile.ConAlertVal = 99;
  expectAnswerIsTheRecord(inFile);
}
