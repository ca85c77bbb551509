/*
 * Builds the table of API routes, whose handlers either fill the response at once through
 * answerNow or, for device commands, finish the call later. The handlers keep a reference to the
 * context, so it must outlive them.
 */
#include "webapi.h"

#include <chrono>
#include <string>

#include "numfmt.h"
#include "uptime.h"

namespace quarno {
namespace {

WebResult notImplemented(const WebRequest&, WebResponse&) { return failText("not implemented"); }

// GET /cmd/:cmd: "~G" from the stored Reading, any other command through the device link.
// The device may take seconds to answer, so the handler finishes when its answer arrives.
WebHandler deviceCommand(WebContext& context) {
  return [&context](WebCall call) {
    std::string command(call.request().param("cmd"));
    if (command == "~G") {
      Reading reading = context.reading.load();
      // Without a valid stored reading the call ends with 400, and the device isn't asked.
      if (!reading.valid) return call.finish(failStatus(400));
      call.response().text(fixedOneDecimal(reading.value));
      return call.finish();
    }
    // The handler returns before the answer exists, so the callback holds its own copy of call,
    // and the response is written only inside resume.
    sendrecvAsync(std::move(command), context.device, [call](std::string answer) {
      // The lambda is mutable so that the stored answer can be moved into the response.
      call.resume([call, answer = std::move(answer)]() mutable -> WebResult {
        call.response().text(std::move(answer));
        return {};
      });
    });
  };
}

}  // namespace

std::vector<WebRoute> apiRoutes(WebContext& context) {
  std::vector<WebRoute> routes;
  routes.push_back({"GET", "/settings", answerNow([&context](const WebRequest&, WebResponse& response) -> WebResult {
                      response.json(settingsJson(context.settings.copy()));
                      return {};
                    })});
  routes.push_back({"POST", "/settings", answerNow(notImplemented)});
  routes.push_back({"GET", "/cmd/:cmd", deviceCommand(context)});
  routes.push_back({"GET", "/con/user", answerNow(notImplemented)});
  routes.push_back({"POST", "/con/create", answerNow(notImplemented)});
  routes.push_back({"GET", "/uptime", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
                      // The steady clock ignores changes of the system time; wholeNumber then
                      // rounds the seconds, so 59.7 gives "60".
                      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
                      response.text(wholeNumber(elapsed.count()));
                      return {};
                    })});
  return routes;
}

}  // namespace quarno
