// The web API in-process: its routes against the shared objects, with the device link and the
// cloud service played by the test.

#include <atomic>

#include "models.h"
#include "reading.h"
#include "serial.h"
#include "web_fixture.h"
#include "webapi.h"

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
