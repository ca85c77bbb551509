#include "cloud.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "json.h"
#include "numfmt.h"

namespace quarno {
namespace {

constexpr const char* defaultBaseAddress = "https://cloud.quarno.example";

// The most of a reply's body that conuser and concreate keep: a larger one is a body that
// can't be read, so a faulty or hostile service can't exhaust the process's memory.
constexpr std::size_t maxReplyBody = 4u << 20;

// The time limits of every call; only tests change them.
std::atomic<long> connectLimitMs{5000};
std::atomic<long> wholeLimitMs{15000};

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl's global set-up must run once, before the first handle, and not concurrently with
// anything else of libcurl; calls come from the poller and from web requests, so a
// function-local static (initialised exactly once, thread-safely) does it.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// libcurl passes control characters in header values through unchanged, so a value with CR or
// LF would add header lines of its own. Tab is the only control a value may hold.
bool fitsHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (isControl(c) && c != '\t') return false;
  }
  return true;
}

// libcurl sends "%zz" as it stands, so malformed escapes are caught here.
//   "https://h/state/a%41" => true   "https://h/state/a%zz", "https://h/state/a%4" => false
bool formsAddress(std::string_view address) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (isControl(static_cast<unsigned char>(address[i]))) return false;
    if (address[i] == '%' &&
        (i + 2 >= address.size() || !isHexDigit(address[i + 1]) || !isHexDigit(address[i + 2]))) {
      return false;
    }
  }
  return true;
}

// The address as libcurl's URL handle. Blanks and bytes beyond ASCII can't stand in a request
// line: they are percent-encoded; everything else, dot segments included, goes as given.
std::expected<UrlHandle, CloudError> parseAddress(std::string_view address) {
  if (!formsAddress(address)) return std::unexpected(CloudError::badRequest);
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(CloudError::badRequest);
  std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::unexpected(CloudError::badRequest);
  }
  return url;
}

// The "id" header. "Id:" with nothing after it would tell libcurl to drop the header, and so
// would a value of blanks only; "Id;" sends it with an empty value.
std::string idHeader(std::string_view userId) {
  if (userId.find_first_not_of(" \t") == std::string_view::npos) return "Id;";
  return "Id: " + std::string(userId);
}

// The CA bundle that replaces the system's trusted authorities, as the curl command-line tool
// takes it from the environment.
const char* caBundleFromEnvironment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

struct ReplyBody {
  std::string bytes;
  bool tooLarge = false;
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  std::size_t length = size * count;
  if (body->bytes.size() + length > maxReplyBody) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, length);
  return length;
}

// A state report's reply is not read: the first bytes of its body end the transfer.
std::size_t dropBody(char*, std::size_t, std::size_t, void*) { return 0; }

struct Call {
  std::string_view address;
  std::optional<std::string_view> userId;      // the "id" header, when the call has one
  std::optional<std::string_view> body;        // POST with this body, else GET
  const char* contentType = nullptr;           // "Content-Type" of the body; none when null
  bool readReply = true;                       // false: the reply's body is not read
};

// A call's libcurl handles, set up and ready to run. The call's texts and the reply's buffer
// must outlive it: libcurl keeps pointers to them.
struct PreparedCall {
  UrlHandle url{nullptr, curl_url_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  EasyHandle easy{nullptr, curl_easy_cleanup};
};

// Forms the request of `call` on a handle of its own; the reply's body goes to `received` when
// the call reads it. The one place where requests are built, for blocking and parallel calls.
std::expected<PreparedCall, CloudError> prepare(const Call& call, ReplyBody& received) {
  if (call.userId && !fitsHeaderValue(*call.userId)) return std::unexpected(CloudError::badRequest);
  auto url = parseAddress(call.address);
  if (!url) return std::unexpected(url.error());
  if (!curlReady()) return std::unexpected(CloudError::noReply);
  PreparedCall prepared;
  prepared.url = std::move(*url);
  prepared.easy.reset(curl_easy_init());
  if (!prepared.easy) return std::unexpected(CloudError::noReply);

  // The exact header set: libcurl adds Host and Accept; it would add a form Content-Type to
  // every body and "Expect: 100-continue" to large ones, which the empty entries remove.
  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers, line.c_str());
    if (longer != nullptr) headers = longer;
    return longer != nullptr;
  };
  bool headersMade = true;
  if (call.body) {
    headersMade &= addHeader(call.contentType ? std::string("Content-Type: ") + call.contentType
                                              : std::string("Content-Type:"));
    // With its own Content-Length set, libcurl sends exactly this one.
    headersMade &= addHeader("Content-Length: " + std::to_string(call.body->size()));
    headersMade &= addHeader("Expect:");
  }
  if (call.userId) headersMade &= addHeader(idHeader(*call.userId));
  prepared.headers.reset(headers);
  if (!headersMade) return std::unexpected(CloudError::badRequest);

  CURL* handle = prepared.easy.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, prepared.url.get());
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  // Calls run on several threads; time-outs must not raise signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectLimitMs.load());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, wholeLimitMs.load());
  // libcurl reads no CA variable itself; without one it keeps the system's authorities. A
  // named bundle replaces them all, the directory of hashed system certificates included.
  if (const char* bundle = caBundleFromEnvironment()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (prepared.headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, prepared.headers.get());
  if (call.body) {
    // Never a null pointer: that would make libcurl read the body from standard input.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, call.body->empty() ? "" : call.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  if (call.readReply) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  } else {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, dropBody);
  }
  return prepared;
}

// The status of a finished transfer, or what kept it from one.
std::expected<long, CloudError> outcome(CURLcode result, CURL* handle, const ReplyBody& received) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_OK) return status;
  // A failure after the status line arrived is a body that couldn't be read.
  if (received.tooLarge || status != 0) return std::unexpected(CloudError::badBody);
  return std::unexpected(CloudError::noReply);
}

// Performs one call on the calling thread.
std::expected<long, CloudError> perform(const Call& call, ReplyBody& received) {
  auto prepared = prepare(call, received);
  if (!prepared) return std::unexpected(prepared.error());
  CURLcode result = curl_easy_perform(prepared->easy.get());
  return outcome(result, prepared->easy.get(), received);
}

std::expected<CloudReply, CloudError> accountCall(const Call& call) {
  ReplyBody received;
  auto status = perform(call, received);
  if (!status) return std::unexpected(status.error());
  return CloudReply{*status, std::move(received.bytes)};
}

// ---- Account calls side by side --------------------------------------------------------------

// One account call in flight: the texts that its handles point to, its reply and its way back.
struct Transfer {
  std::string address;
  std::optional<std::string> userId;
  std::optional<std::string> body;
  CloudDone done;
  ReplyBody received;
  PreparedCall prepared;
};

// The one thread that runs every parallel account call, all of them on one libcurl multi handle.
// Callers hand transfers over through `incoming` and wake the thread; only the thread touches
// the multi handle's transfers and calls `done`. Made on first use and never destroyed, like
// the thread: it serves until the process ends.
class CloudWorker {
 public:
  static CloudWorker& instance() {
    static CloudWorker* worker = new CloudWorker;  // never destroyed: the thread runs to the end
    return *worker;
  }

  // False when the worker couldn't be set up; the transfer is then not taken.
  bool ready() const { return multi_ != nullptr; }

  void add(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  CloudWorker() {
    if (!curlReady() || (multi_ = curl_multi_init()) == nullptr) return;
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(mutex_);
        arrived.swap(incoming_);
      }
      for (auto& transfer : arrived) {
        CURL* handle = transfer->prepared.easy.get();
        if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
          finish(std::move(transfer), std::unexpected(CloudError::noReply));
          continue;
        }
        running.emplace(handle, std::move(transfer));
      }

      int stillRunning = 0;
      curl_multi_perform(multi_, &stillRunning);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* handle = message->easy_handle;
        CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, handle);
        auto found = running.find(handle);
        if (found == running.end()) continue;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        running.erase(found);
        auto status = outcome(result, handle, transfer->received);
        if (!status) {
          finish(std::move(transfer), std::unexpected(status.error()));
        } else {
          CloudReply reply{*status, std::move(transfer->received.bytes)};
          finish(std::move(transfer), std::move(reply));
        }
      }
      // Sleeps until a socket is ready, a time-out of libcurl's is due or add() wakes it.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Hands the result back and frees the transfer's handles. A throwing `done` must not end the
  // thread that every other call depends on.
  static void finish(std::unique_ptr<Transfer> transfer, std::expected<CloudReply, CloudError> result) {
    CloudDone done = std::move(transfer->done);
    transfer.reset();
    try {
      done(std::move(result));
    } catch (...) {
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::thread thread_;
};

// Prepares the call on the caller's thread (so a request that can't be formed fails at once) and
// hands it to the cloud thread.
void accountCallAsync(std::unique_ptr<Transfer> transfer) {
  Call call{.address = transfer->address,
            .userId = transfer->userId ? std::optional<std::string_view>(*transfer->userId) : std::nullopt,
            .body = transfer->body ? std::optional<std::string_view>(*transfer->body) : std::nullopt,
            .contentType = nullptr,
            .readReply = true};
  auto prepared = prepare(call, transfer->received);
  CloudWorker* worker = prepared ? &CloudWorker::instance() : nullptr;
  if (!prepared || !worker->ready()) {
    CloudDone done = std::move(transfer->done);
    done(std::unexpected(prepared ? CloudError::noReply : prepared.error()));
    return;
  }
  transfer->prepared = std::move(*prepared);
  // A connection of its own that ends with the call, as a blocking call's does.
  curl_easy_setopt(transfer->prepared.easy.get(), CURLOPT_FORBID_REUSE, 1L);
  worker->add(std::move(transfer));
}

}  // namespace

std::expected<std::string, std::string> connectStateJson(const ConnectState& state) {
  JsonObjectWriter json;
  json.integer("type", state.Type);
  if (!state.Value1.valid) {
    json.null("value1");
  } else if (std::optional<std::string> number = jsonNumber(state.Value1.value)) {
    json.raw("value1", *number);
  } else {
    return std::unexpected("value1 " + logNumber(state.Value1.value) + " has no JSON form");
  }
  if (state.Value2 != 0) json.integer("value2", state.Value2);
  if (!state.Alias.empty()) json.string("alias", state.Alias);
  if (state.Alert) json.boolean("alert", true);
  if (state.Alert_time != 0) json.integer("alert_time", state.Alert_time);
  return json.finish();
}

std::string cloudBaseAddress() {
  const char* configured = std::getenv("QUARNO_CLOUD_URL");
  std::string base = configured != nullptr && *configured != '\0' ? configured : defaultBaseAddress;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

void setCloudTimeLimits(CloudTimeLimits limits) {
  connectLimitMs.store(static_cast<long>(limits.connect.count()));
  wholeLimitMs.store(static_cast<long>(limits.whole.count()));
}

std::expected<void, CloudError> consend(std::string_view userId, std::string_view address,
                                        const ConnectState& state) {
  auto body = connectStateJson(state);
  if (!body) return std::unexpected(CloudError::badRequest);
  ReplyBody unused;
  auto status = perform({.address = address,
                         .userId = userId,
                         .body = *body,
                         .contentType = "application/json",
                         .readReply = false},
                        unused);
  // The transfer's outcome and the status are no concern of the reporter.
  if (!status && status.error() == CloudError::badRequest) return std::unexpected(CloudError::badRequest);
  return {};
}

std::expected<CloudReply, CloudError> conuser(std::string_view userId) {
  std::string address = cloudBaseAddress() + "/user";
  return accountCall({.address = address,
                      .userId = userId,
                      .body = std::nullopt,
                      .contentType = nullptr,
                      .readReply = true});
}

std::expected<CloudReply, CloudError> concreate() {
  std::string address = cloudBaseAddress() + "/user/create";
  return accountCall({.address = address,
                      .userId = std::nullopt,
                      .body = std::string_view(""),
                      .contentType = nullptr,
                      .readReply = true});
}

void conuserAsync(std::string userId, CloudDone done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->address = cloudBaseAddress() + "/user";
  transfer->userId = std::move(userId);
  transfer->done = std::move(done);
  accountCallAsync(std::move(transfer));
}

void concreateAsync(CloudDone done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->address = cloudBaseAddress() + "/user/create";
  transfer->body = "";
  transfer->done = std::move(done);
  accountCallAsync(std::move(transfer));
}

void noteAccountAnswer(long status, std::atomic<bool>& active) {
  if (status >= 200 && status <= 299) active.store(true);
  if (status >= 400 && status <= 499) active.store(false);
}

}  // namespace quarno
