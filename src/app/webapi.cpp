#include "app/webapi.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/bodydecode.h"
#include "app/webreadings.h"
#include "base/log.h"
#include "base/uptime.h"
#include "base/uuid.h"
#include "cloud/account.h"
#include "text/json.h"
#include "text/numfmt.h"

namespace quarno {
namespace {

// The text of a reading, formatted once per value on each thread: the value changes once a
// heartbeat while its text is asked for on every GET /cmd/~G. Keyed by the bits, since 0.0
// and -0.0 are equal but read differently.
const std::string& readingText(double value) {
  thread_local std::optional<std::uint64_t> formattedBits;
  thread_local std::string text;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (formattedBits != bits) {
    text = fixedOneDecimal(value);
    formattedBits = bits;
  }
  return text;
}

// GET /cmd/:cmd: "~G" from the stored Reading, any other command through the device link.
// The device may take seconds to answer, so the handler finishes when its answer arrives.
WebHandler deviceCommand(WebContext& context) {
  return [&context](WebCall call) {
    std::string command(call.request().param("cmd"));
    if (command == "~G") {
      Reading reading = context.reading.load();
      if (!reading.valid) return call.finish(failStatus(400));
      call.response().text(readingText(reading.value));
      return call.finish();
    }
    // A client that leaves before its turn at the device costs no exchange.
    sendrecvAsync(
        std::move(command), context.device,
        [call](std::string answer) {
          call.resume([call, answer = std::move(answer)]() mutable -> WebResult {
            call.response().text(std::move(answer));
            return {};
          });
        },
        [call] { return !call.peerGone(); });
  };
}

// POST /settings: the posted record replaces the stored one whole, in the file and then in
// memory. Decoding and the file access run on a worker thread: a large compressed body and a
// write that waits for the disk must not hold up the connection's thread, nor GET /settings,
// which answers the record as it was until the write is done.
WebHandler storeSettings(WebContext& context) {
  return [&context](WebCall call) {
    call.runBlocking([call, &context]() -> WebResult {
      const WebRequest& request = call.request();
      Settings posted;  // every field at its zero value
      auto decoded = decodeSettingsBody(request.header("Content-Type"), request.header("Content-Encoding"),
                                        request.body, posted);
      if (!decoded) {
        logLine(decoded.error());
        return failStatus(500);
      }
      // In turn with every other change, so that the file and the shared record change
      // together: the record takes what the file now holds, taken from the text written (a
      // second read of the file could fail and leave the two apart), or stays as it was.
      auto stored = context.settings.update([&posted](Settings& next) -> std::expected<void, SettingsError> {
        auto kept = writeAndKeep(posted);
        if (!kept) return std::unexpected(kept.error());
        next = std::move(*kept);
        return {};
      });
      if (!stored) return failStatus(500);
      call.response().sendStatus(200);
      return {};
    });
  };
}

// The answer of a relay: the cloud service's status and body as they came, with the default
// content type. A call that the cloud side had no room for is a 503; a failed call, or a status
// no client could take as an answer, is a 500. The body moves into the answer: a reply may be
// megabytes.
WebResult relay(WebResponse& response, std::expected<CloudReply, CloudError>& reply) {
  if (!reply && reply.error() == CloudError::busy) return failStatus(503);
  if (!reply || reply->status < 200 || reply->status > 599) return failStatus(500);
  response.setStatus(static_cast<int>(reply->status));
  response.bytes(std::move(reply->body));
  return {};
}

// GET /con/user: links the account that the "id" header names and asks the cloud service for
// it, or asks for the linked account when the header is no UUID. The link may write
// settings.json, so it runs on a worker thread; the cloud call then runs on the cloud thread,
// without the settings lock and without holding a thread while it waits.
WebHandler accountQuery(WebContext& context) {
  return [&context](WebCall call) {
    call.offload([call, &context] {
      std::string userId = linkedAccount(context.settings, call.request().header("id"));
      conuserAsync(std::move(userId), [call, &context](std::expected<CloudReply, CloudError> reply) {
        if (reply) noteAccountAnswer(reply->status, context.active);
        call.resume([call, reply = std::move(reply)]() mutable -> WebResult {
          return relay(call.response(), reply);
        });
      });
    });
  };
}

// POST /con/create: asks the cloud service for a new account and keeps the id of its reply. The
// call waits on the cloud thread; keeping the id writes settings.json, on a worker thread.
WebHandler accountCreation(WebContext& context) {
  return [&context](WebCall call) {
    concreateAsync([call, &context](std::expected<CloudReply, CloudError> reply) {
      call.runBlocking([call, &context, reply = std::move(reply)]() mutable -> WebResult {
        if (reply) keepCreatedAccount(context.settings, reply->status, reply->body);
        return relay(call.response(), reply);
      });
    });
  };
}

}  // namespace

std::string linkedAccount(SharedSettings& settings, std::string_view idHeader) {
  if (std::optional<std::string> id = parseUuid(idHeader)) {
    // Linked and stored before the call, whatever the call brings; a failed write leaves the
    // link in memory only.
    settings.update([&id](Settings& shared) {
      shared.ConEn = true;
      shared.ConUID = *id;
      (void)Write(shared);
    });
    return std::move(*id);
  }
  return settings.read([](const Settings& shared) { return shared.ConUID; });
}

void keepCreatedAccount(SharedSettings& settings, long status, std::string_view replyBody) {
  std::optional<std::string> id = createdAccountId(status, replyBody);
  if (!id) return;
  settings.update([&id](Settings& shared) {
    shared.ConUID = std::move(*id);
    (void)Write(shared);  // a failed write leaves the id in memory only
  });
}

std::vector<WebRoute> apiRoutes(WebContext& context) {
  std::vector<WebRoute> routes;
  routes.push_back(
      {"GET", "/settings", answerNow([&context](const WebRequest&, WebResponse& response) -> WebResult {
         response.json(*context.settings.json());
         return {};
       })});
  routes.push_back({"POST", "/settings", storeSettings(context)});
  routes.push_back({"GET", "/cmd/:cmd", deviceCommand(context)});
  routes.push_back({"GET", "/con/user", accountQuery(context)});
  routes.push_back({"POST", "/con/create", accountCreation(context)});
  routes.push_back({"GET", "/uptime", answerNow([](const WebRequest&, WebResponse& response) -> WebResult {
                      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
                      response.text(wholeNumber(elapsed.count()));
                      return {};
                    })});
  if (context.history) routes.push_back({"GET", "/readings", readingsHandler(*context.history)});
  return routes;
}

}  // namespace quarno
