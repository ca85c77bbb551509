#pragma once
// The client of the maker's cloud service: HTTPS calls on the one cloud thread, within the
// bounds of the cloud side. What the calls mean is for the account calls (account.h) and the
// state reports (reporter.h).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quarno {

// The HTTPS address of the cloud service, without a trailing "/". Fixed in the program;
// QUARNO_CLOUD_URL overrides it. Every call verifies the service's certificate against the
// system's trusted authorities, or against the bundle that CURL_CA_BUNDLE or SSL_CERT_FILE
// names (in that order).
std::string cloudBaseAddress();

// How long one call may take: connecting (TCP and TLS handshake) and the whole call. A call
// that strikes a limit is a failed transfer. The program keeps the defaults; tests shorten
// them with setCloudTimeLimits, which applies to every later call of every thread.
struct CloudTimeLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds whole{15000};
};
void setCloudTimeLimits(CloudTimeLimits limits);

enum class CloudError {
  badRequest,  // the request can't be formed (bad address, bad header value, no body)
  noReply,     // no reply arrived: no connection, TLS failure, time limit
  badBody,     // the reply's body couldn't be read (cut short, too slow, over 4 MiB)
  busy,        // the cloud side is at its bound (cloudBounds): no room to wait, no turn within
               // the whole time limit, or the reply would go beyond the budget of reply bytes
};

// The bound of the cloud side as a whole. Every call, report or account call, blocking or
// not, runs on the one cloud thread: at most `transfers` side by side, each with at most two
// descriptors at a time (its socket, or the resolver's pair while the name resolves), so that
// they fit in the descriptors the web server keeps free (descriptorReserve) beside the device,
// settings.json and the log. Later calls wait in turn, at most `waiting` of them and each at
// most the whole time limit (CloudTimeLimits); the replies being received hold at most
// `replyBytes` together (each at most 4 MiB). A call beyond any of these fails with busy.
// When a burst has ended, the memory its replies took goes back to the system.
struct CloudBounds {
  std::size_t transfers = 16;
  std::size_t waiting = 1024;
  std::size_t replyBytes = 32u << 20;
};
inline constexpr CloudBounds cloudBounds{};

struct CloudReply {
  long status = 0;
  std::string body;
};

// The calls run side by side on the cloud thread (started by the first call, serving until the
// process ends) within cloudBounds. `done` gets the result on the cloud thread when the
// transfer ends, so it must be quick and must not wait (never waitForCloudCall): hand the
// result on (post it to the waiting request) and return.
using CloudDone = std::function<void(std::expected<CloudReply, CloudError>)>;

// One call: where it goes and what it sends. Every call makes a connection of its own that
// ends with it, and verifies the service's certificate (cloudBaseAddress).
struct CloudCall {
  std::string address;                // the whole HTTPS address
  std::optional<std::string> userId;  // sent in the "id" header, when the call has one
  std::optional<std::string> body;    // POST with this body (and its Content-Length), else GET
  const char* contentType = nullptr;  // "Content-Type" of the body; none when null
  bool readReply = true;              // false: the status alone is the answer; the body is not read
};

// Starts `call` without waiting. A call that can't be formed fails at once with badRequest and
// nothing is sent (`done` is not called): a user id with a control character other than tab, an
// address with a control character or a "%" that doesn't begin an escape ("%zz"). Otherwise
// `done` gets the result: on the cloud thread, or at once on the calling thread when there is
// no room to wait (busy) or no cloud thread (noReply).
std::expected<void, CloudError> startCloudCall(CloudCall call, CloudDone done);

// Runs `call` on the cloud thread and waits for its end, for callers that may block.
std::expected<CloudReply, CloudError> waitForCloudCall(CloudCall call);

}  // namespace quarno
