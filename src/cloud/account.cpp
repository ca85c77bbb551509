#include "cloud/account.h"

#include <memory>
#include <utility>

#include "text/json.h"
#include "text/utf8.h"

namespace quarno {
namespace {

CloudCall userCall(std::string userId) {
  return {.address = cloudBaseAddress() + "/user",
          .userId = std::move(userId),
          .body = std::nullopt,
          .contentType = nullptr,
          .readReply = true};
}

CloudCall createCall() {
  return {.address = cloudBaseAddress() + "/user/create",
          .userId = std::nullopt,
          .body = std::string(),
          .contentType = nullptr,
          .readReply = true};
}

// The async calls answer a call that can't start with `done` too, at once.
void startOrAnswer(CloudCall call, CloudDone done) {
  // `done` is moved into the call only when it starts; a call that fails at once leaves it here.
  auto answer = std::make_shared<CloudDone>(std::move(done));
  auto started = startCloudCall(std::move(call), [answer](std::expected<CloudReply, CloudError> result) {
    (*answer)(std::move(result));
  });
  if (!started) (*answer)(std::unexpected(started.error()));
}

}  // namespace

std::expected<CloudReply, CloudError> conuser(std::string_view userId) {
  return waitForCloudCall(userCall(std::string(userId)));
}

void conuserAsync(std::string userId, CloudDone done) {
  startOrAnswer(userCall(std::move(userId)), std::move(done));
}

std::expected<CloudReply, CloudError> concreate() { return waitForCloudCall(createCall()); }

void concreateAsync(CloudDone done) { startOrAnswer(createCall(), std::move(done)); }

void noteAccountAnswer(long status, std::atomic<bool>& active) {
  if (status >= 200 && status <= 299) active.store(true);
  if (status >= 400 && status <= 499) active.store(false);
}

std::expected<AccountCreated, std::string> decodeAccountCreated(std::string_view body) {
  AccountCreated created;
  const RecordField fields[] = {{"id", &created.id}};
  if (auto applied = applyJsonObject(body, fields); !applied) return std::unexpected(applied.error().message);
  return created;
}

bool saneAccountId(std::string_view id) {
  constexpr std::size_t longest = 256;
  if (id.size() > longest) return false;
  for (std::size_t at = 0; at < id.size();) {
    std::size_t length = wellFormedUtf8Length(id, at);
    if (length == 0) return false;
    const auto first = static_cast<unsigned char>(id[at]);
    const auto second = length > 1 ? static_cast<unsigned char>(id[at + 1]) : 0;
    // C0 and DEL are single bytes; C1 (U+0080 to U+009F) is 0xC2 followed by 0x80 to 0x9F.
    if (first < 0x20 || first == 0x7F || (first == 0xC2 && second <= 0x9F)) return false;
    at += length;
  }
  return true;
}

std::optional<std::string> createdAccountId(long status, std::string_view replyBody) {
  // Only a success is an account: an error reply's body, with or without "id", is relayed
  // and changes nothing.
  if (status < 200 || status > 299) return std::nullopt;
  auto created = decodeAccountCreated(replyBody);
  // An id that would bloat settings.json or break the "id" header of every later call is no
  // account: the link stays as it was.
  if (!created || !saneAccountId(created->id)) return std::nullopt;
  return std::move(created->id);
}

}  // namespace quarno
