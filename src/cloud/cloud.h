#pragma once
// The client of the maker's cloud service: state reports from the poller, and the two account
// calls that the web API relays.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "device/reading.h"

namespace quarno {

// The state record that the poller reports. JSON form, members in this order:
//   {"type":1,"value1":23.5,"alias":"QUARNO-1"}   (value2, alias, alert, alert_time only
//   when not zero/empty/false; value1 is null when not valid)
struct ConnectState {
  std::int64_t Type = 1;
  Reading Value1;
  std::int64_t Value2 = 0;
  std::string Alias;
  bool Alert = false;
  std::int64_t Alert_time = 0;
};

// The JSON body of a state report, or the reason there is none (Value1 infinite or NaN).
//   value1: 23.5 => 23.5, 0.0000005 => 5e-7, 1e21 => 1e+21, -0.0 => -0, not valid => null
std::expected<std::string, std::string> connectStateJson(const ConnectState& state);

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

// Posts the state record to `address` with the user id in the "id" header, and waits for the
// transfer to end. The transfer's outcome and the reply are ignored: only a request that can't
// be formed is a failure, and then nothing is sent: no JSON form, a user id with a control
// character other than tab, an address with a control character or a "%" that doesn't begin
// an escape ("%zz").
std::expected<void, CloudError> consend(std::string_view userId, std::string_view address,
                                        const ConnectState& state);

// GET <base>/user with the "id" header (sent even when empty): the reply's status and whole
// body, whatever the status.
std::expected<CloudReply, CloudError> conuser(std::string_view userId);

// POST <base>/user/create with an empty body: the reply's status and whole body.
std::expected<CloudReply, CloudError> concreate();

// The same calls without waiting: they run side by side on the cloud thread (started by the
// first call, serving until the process ends) within cloudBounds, with the same requests,
// limits and failures. `done` gets the result on the cloud thread when the transfer ends, so
// it must be quick and must not wait (never a blocking call of this file): hand the result on
// (post it to the waiting request) and return. A request that can't be formed, and a call
// with no room to wait (busy), are answered at once, on the calling thread. The blocking calls
// above are these, waited for.
using CloudDone = std::function<void(std::expected<CloudReply, CloudError>)>;
void conuserAsync(std::string userId, CloudDone done);
void concreateAsync(CloudDone done);
// A state report: the body is made now, from `state` as it is. A report that can't be formed
// fails at once and nothing is sent (done is not called); otherwise `done` gets the status (the
// reply's body is not read; the status is no concern of a reporter).
std::expected<void, CloudError> consendAsync(std::string_view userId, std::string_view address,
                                             const ConnectState& state, CloudDone done);

// The `active` flag follows the cloud service's answers to the account query: a 2xx answer
// confirms the linked account and raises it, a 4xx answer lowers it, and any other answer
// leaves it as it is. The connection-beat report needs it raised.
void noteAccountAnswer(long status, std::atomic<bool>& active);

}  // namespace quarno
