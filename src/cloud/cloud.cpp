#include "cloud/cloud.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "text/hexdigits.h"

namespace quarno {
namespace {

constexpr const char* defaultBaseAddress = "https://cloud.quarno.example";

// The most of a reply's body that a call keeps: a larger one is a body that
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

// The bytes that the replies being received hold together, against cloudBounds.replyBytes.
// Only the cloud thread touches it.
class ReplyBudget {
 public:
  bool take(std::size_t bytes) {
    if (bytes > cloudBounds.replyBytes - held_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void giveBack(std::size_t bytes) { held_ -= bytes; }
  // The most held since the last forget(): whether a burst has passed.
  std::size_t peak() const { return peak_; }
  void forgetPeak() { peak_ = held_; }

 private:
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

struct ReplyBody {
  std::string bytes;
  ReplyBudget* budget = nullptr;
  std::size_t charged = 0;  // the storage of `bytes`, taken from the budget
  bool tooLarge = false;
  bool overBudget = false;
  bool dropped = false;  // the body was not to be read, and its first bytes ended the transfer
};

// The first storage of a reply's body; it doubles from there, up to maxReplyBody.
constexpr std::size_t firstBodyStorage = 16384;

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  std::size_t length = size * count;
  std::size_t needed = body->bytes.size() + length;
  if (needed > maxReplyBody) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  if (needed > body->charged) {
    // The storage grows only by what the budget grants, and exactly by that: a string made
    // empty and reserved gets the capacity asked for.
    std::size_t grown = std::min(std::max({needed, 2 * body->charged, firstBodyStorage}), maxReplyBody);
    if (body->budget == nullptr || !body->budget->take(grown - body->charged)) {
      body->overBudget = true;
      return 0;
    }
    std::string larger;
    larger.reserve(grown);
    larger.append(body->bytes);
    body->bytes.swap(larger);
    body->charged = grown;
  }
  body->bytes.append(data, length);
  return length;
}

// A state report's reply is not read: the first bytes of its body end the transfer.
// Ends the transfer at the body's first bytes: the status has arrived by then, and it is all
// that such a call looks at.
std::size_t dropBody(char*, std::size_t, std::size_t, void* user) {
  static_cast<ReplyBody*>(user)->dropped = true;
  return 0;
}

// One call, from the moment it is formed to its end: the texts that its handles point to, its
// reply and its way back. Formed on the caller's thread, run on the cloud thread.
struct Transfer {
  CloudCall call;
  // What the caller's thread knew when the call was formed: the environment is read there only.
  std::optional<std::string> caBundle;
  long connectMs = 0;
  long wholeMs = 0;
  std::chrono::steady_clock::time_point queued;  // when it began to wait for its turn
  CloudDone done;

  UrlHandle url{nullptr, curl_url_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  EasyHandle easy{nullptr, curl_easy_cleanup};
  ReplyBody received;
};

// Checks and takes the call's texts on the calling thread, so that a request that can't be
// formed fails at once and nothing is sent.
std::expected<std::unique_ptr<Transfer>, CloudError> form(CloudCall call) {
  if (call.userId && !fitsHeaderValue(*call.userId)) return std::unexpected(CloudError::badRequest);
  auto url = parseAddress(call.address);
  if (!url) return std::unexpected(url.error());
  auto transfer = std::make_unique<Transfer>();
  transfer->call = std::move(call);
  if (const char* bundle = caBundleFromEnvironment()) transfer->caBundle = bundle;
  transfer->connectMs = connectLimitMs.load();
  transfer->wholeMs = wholeLimitMs.load();
  transfer->url = std::move(*url);
  return transfer;
}

// Makes the transfer's libcurl handle and its headers, ready to run: the one place where
// requests are built.
std::expected<void, CloudError> prepare(Transfer& transfer) {
  const CloudCall& call = transfer.call;
  if (!curlReady()) return std::unexpected(CloudError::noReply);
  transfer.easy.reset(curl_easy_init());
  if (!transfer.easy) return std::unexpected(CloudError::noReply);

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
  transfer.headers.reset(headers);
  if (!headersMade) return std::unexpected(CloudError::badRequest);

  CURL* handle = transfer.easy.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, transfer.url.get());
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  // Time-outs must not raise signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, transfer.connectMs);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, transfer.wholeMs);
  // A connection of its own that ends with the call.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  // libcurl reads no CA variable itself; without one it keeps the system's authorities. A
  // named bundle replaces them all, the directory of hashed system certificates included.
  if (transfer.caBundle) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, transfer.caBundle->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (transfer.headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers.get());
  if (call.body) {
    // Never a null pointer: that would make libcurl read the body from standard input.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, call.body->empty() ? "" : call.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  if (call.readReply) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer.received);
  } else {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer.received);
  }
  return {};
}

// The status of a finished transfer, or what kept it from one.
std::expected<long, CloudError> outcome(CURLcode result, CURL* handle, const ReplyBody& received) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_OK) return status;
  // A body left unread on purpose: the status is the answer.
  if (received.dropped && result == CURLE_WRITE_ERROR && status != 0) return status;
  if (received.overBudget) return std::unexpected(CloudError::busy);
  // A failure after the status line arrived is a body that couldn't be read.
  if (received.tooLarge || status != 0) return std::unexpected(CloudError::badBody);
  return std::unexpected(CloudError::noReply);
}

// Hands the result back and frees the transfer's handles. A throwing `done` must not end the
// thread that every other call depends on.
void finish(std::unique_ptr<Transfer> transfer, std::expected<CloudReply, CloudError> result) {
  CloudDone done = std::move(transfer->done);
  transfer.reset();
  try {
    done(std::move(result));
  } catch (...) {
  }
}

// ---- Every call on one thread --------------------------------------------------------------

// The one thread that runs every call, all of them on one libcurl multi handle, within
// cloudBounds. Callers queue transfers and wake the thread; only the thread touches the multi
// handle's transfers, the reply budget, and calls `done`. Made on first use and never
// destroyed, like the thread: it serves until the process ends.
class CloudWorker {
 public:
  static CloudWorker& instance() {
    static CloudWorker* worker = new CloudWorker;  // never destroyed: the thread runs to the end
    return *worker;
  }

  // False when the worker couldn't be set up; the transfer is then not taken.
  bool ready() const { return multi_ != nullptr; }

  // Queues the transfer for its turn; false, leaving it with the caller, when the queue is full.
  bool add(std::unique_ptr<Transfer>& transfer) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= cloudBounds.waiting) return false;
      transfer->queued = std::chrono::steady_clock::now();
      waiting_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;

  CloudWorker() {
    if (!curlReady() || (multi_ = curl_multi_init()) == nullptr) return;
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    for (;;) {
      bool moreWaiting = admit();
      int stillRunning = 0;
      curl_multi_perform(multi_, &stillRunning);
      bool freed = collect();
      if (freed && moreWaiting) continue;  // their turn, at once
      giveMemoryBackAfterBurst(moreWaiting);
      // Sleeps until a socket is ready, a time-out of libcurl's is due or add() wakes it.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Starts waiting transfers while there is room, and fails those that waited longer than
  // their whole time limit for it. Returns whether some still wait.
  bool admit() {
    std::vector<std::unique_ptr<Transfer>> starting, expired;
    bool moreWaiting = false;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      while (!waiting_.empty() && running_.size() + starting.size() < cloudBounds.transfers) {
        starting.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      // The oldest wait at the front.
      auto overdue = [&now](const Transfer& transfer) {
        return now - transfer.queued > std::chrono::milliseconds(transfer.wholeMs);
      };
      while (!waiting_.empty() && overdue(*waiting_.front())) {
        expired.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      moreWaiting = !waiting_.empty();
    }
    for (auto& transfer : expired) finish(std::move(transfer), std::unexpected(CloudError::busy));
    for (auto& transfer : starting) {
      if (auto prepared = prepare(*transfer); !prepared) {
        finish(std::move(transfer), std::unexpected(prepared.error()));
        continue;
      }
      transfer->received.budget = &budget_;
      CURL* handle = transfer->easy.get();
      if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
        finish(std::move(transfer), std::unexpected(CloudError::noReply));
        continue;
      }
      running_.emplace(handle, std::move(transfer));
    }
    return moreWaiting;
  }

  // Hands back the results of the transfers that ended. Returns whether any did.
  bool collect() {
    bool any = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, handle);
      auto found = running_.find(handle);
      if (found == running_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      running_.erase(found);
      any = true;
      // The reply leaves the cloud side: its bytes no longer count against the budget.
      budget_.giveBack(std::exchange(transfer->received.charged, 0));
      auto status = outcome(result, handle, transfer->received);
      if (!status) {
        finish(std::move(transfer), std::unexpected(status.error()));
      } else {
        CloudReply reply{*status, std::move(transfer->received.bytes)};
        finish(std::move(transfer), std::move(reply));
      }
    }
    return any;
  }

  // Once a burst of replies has passed and the thread has been idle for a second, the memory
  // they took goes back to the system: large replies leave the allocator's heaps fragmented.
  void giveMemoryBackAfterBurst(bool moreWaiting) {
    constexpr std::size_t burstBytes = 1u << 20;
    if (!running_.empty() || moreWaiting) {
      idleSince_.reset();
      return;
    }
    const auto now = Clock::now();
    if (!idleSince_) idleSince_ = now;
    if (budget_.peak() >= burstBytes && now - *idleSince_ >= std::chrono::seconds(1)) {
      ::malloc_trim(0);
      budget_.forgetPeak();
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> waiting_;  // under mutex_
  // The cloud thread's own.
  std::map<CURL*, std::unique_ptr<Transfer>> running_;
  ReplyBudget budget_;
  std::optional<Clock::time_point> idleSince_;
  std::thread thread_;
};

// Hands a formed call to the cloud thread, or fails it when there is none.
void submit(std::unique_ptr<Transfer> transfer) {
  CloudWorker& worker = CloudWorker::instance();
  if (!worker.ready()) return finish(std::move(transfer), std::unexpected(CloudError::noReply));
  if (!worker.add(transfer)) finish(std::move(transfer), std::unexpected(CloudError::busy));
}

}  // namespace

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

std::expected<void, CloudError> startCloudCall(CloudCall call, CloudDone done) {
  auto transfer = form(std::move(call));
  if (!transfer) return std::unexpected(transfer.error());
  (*transfer)->done = std::move(done);
  submit(std::move(*transfer));
  return {};
}

std::expected<CloudReply, CloudError> waitForCloudCall(CloudCall call) {
  // Shared with the cloud thread, which may still be inside set_value when the wait ends.
  auto result = std::make_shared<std::promise<std::expected<CloudReply, CloudError>>>();
  auto ended = result->get_future();
  auto started = startCloudCall(std::move(call), [result](std::expected<CloudReply, CloudError> outcome) {
    result->set_value(std::move(outcome));
  });
  if (!started) return std::unexpected(started.error());
  return ended.get();
}

}  // namespace quarno
