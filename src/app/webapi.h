#pragma once
// The web API behind the dashboard: the routes after the metrics page, in the order they are
// tried.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/models.h"
#include "device/history.h"
#include "device/reading.h"
#include "device/serial.h"
#include "http/webframe.h"

namespace quarno {

// What the API's handlers use; all of it lives for the whole run.
struct WebContext {
  SharedSettings& settings;
  DeviceChannel& device;
  std::atomic<bool>& active;
  SharedReading& reading;
  const ReadingHistory* history = nullptr;  // GET /readings where there is one
};

// GET /settings, POST /settings, GET /cmd/:cmd, GET /con/user, POST /con/create, GET /uptime,
// and GET /readings (app/webreadings.h) with a history.
// The relays answer with the cloud service's status and body as they came (a 402 included, so
// the dashboard can tell), with the default content type; a failed call is 500, and a call
// beyond the cloud side's bound (cloudBounds) 503.
std::vector<WebRoute> apiRoutes(WebContext& context);

// The account whose id GET /con/user sends to the cloud service. An "id" header that reads as
// a UUID is linked first: ConEn true and ConUID its canonical form, written to settings.json
// (a failed write leaves the link in memory only). Any other header asks for the linked one.
//   "{0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C}" => "0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c", linked
//   "abc", "" => the stored ConUID, nothing changed
std::string linkedAccount(SharedSettings& settings, std::string_view idHeader);

// Stores the id of a created account (createdAccountId of cloud/account.h) as ConUID and writes
// settings.json; a reply that gives none leaves the settings as they were. A failed write
// leaves the id in memory only.
//   201 {"id":"u-7"} => "u-7"   200 {} => ""   503 {"message":"maintenance"} => unchanged
//   200 {"id":"a\r\nb"} => unchanged
void keepCreatedAccount(SharedSettings& settings, long status, std::string_view replyBody);

}  // namespace quarno
