#pragma once
// The account of the linked user at the cloud service: the query and the creation that the web
// API relays and the poller's connection beat makes, and the rules on their answers (when the
// account counts as confirmed, which reply of a creation gives an id to keep).

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud.h"

namespace quarno {

// GET <base>/user with the "id" header (sent even when empty): the reply's status and whole
// body, whatever the status. conuser waits for the reply; conuserAsync hands it to `done`
// (cloud.h), a request that can't be formed or has no room to wait at once.
std::expected<CloudReply, CloudError> conuser(std::string_view userId);
void conuserAsync(std::string userId, CloudDone done);

// POST <base>/user/create with an empty body: the reply's status and whole body; concreate
// waits for it, concreateAsync hands it to `done` as conuserAsync does.
std::expected<CloudReply, CloudError> concreate();
void concreateAsync(CloudDone done);

// The `active` flag follows the cloud service's answers to the account query: a 2xx answer
// confirms the linked account and raises it, a 4xx answer lowers it, and any other answer
// leaves it as it is. The connection-beat report needs it raised.
void noteAccountAnswer(long status, std::atomic<bool>& active);

// The reply of the cloud service to an account creation.
struct AccountCreated {
  std::string id;
};

// The reply's body by the reading rules of settings.json: "id" (selectField of text/fields.h)
// when it is a string; a reply without it, or null, gives an empty id. The error is the reason
// the body is no such reply.
//   {"id":"u-7","balance":0} => "u-7"   {} , null, {"id":null} => ""
//   {"id":5}, ["u-7"], "u-7", text that is no JSON => error
std::expected<AccountCreated, std::string> decodeAccountCreated(std::string_view body);

// Whether an account id from the cloud service is a text that can be kept: at most 256 bytes
// of well-formed UTF-8 without a control character (U+0000 to U+001F, U+007F to U+009F, tab,
// CR and LF included). Any other printable character, a blank or a non-ASCII letter, is fine.
//   "u-7", "caf\u00e9", "" => true   "a\r\nb", "a\0b", "\u0085", 257 bytes, "\xff" => false
bool saneAccountId(std::string_view id);

// The id that a reply to an account creation gives to keep as the linked account: only a 2xx
// reply whose body decodes (decodeAccountCreated) to a sane id (saneAccountId). Nothing for any
// other reply, an error reply with an "id" included.
//   201 {"id":"u-7"} => "u-7"   200 {} => ""   503 {"message":"maintenance"} => none
//   200 {"id":"a\r\nb"} => none
std::optional<std::string> createdAccountId(long status, std::string_view replyBody);

}  // namespace quarno
