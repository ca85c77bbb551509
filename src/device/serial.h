#pragma once
// The device link: the only code that touches the serial port.
//
// One task, serialWorker, owns the port name and carries out one exchange at a time: open the
// port, write the command, wait at most a second for one reply line, close the port. Every
// other part of the system reaches the device through the DeviceChannel, with requests that
// carry their own way back, so each client gets the reply to its own command.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quarno {

struct DeviceRequest {
  std::string command;
  // Called exactly once, from the device link task, with the reply line (the empty text for
  // no reply). Must not block: it hands the line to its client and returns.
  std::function<void(std::string replyLine)> deliver;
  // Asked on the device link task just before the exchange starts. False drops the request
  // without an exchange, and without calling `deliver`: its client has gone and nobody could
  // take the answer. Empty: always wanted. Must not block.
  std::function<bool()> stillWanted = {};
  // Goes ahead of every waiting request that doesn't (the poller's heartbeat), so that no
  // number of other clients can hold up the readings.
  bool first = false;
};

// How a request queues up on the DeviceChannel.
enum class RequestOrder {
  inTurn,  // behind every waiting request
  first,   // ahead of every waiting request that is in turn
};

// The one way into the device link. Requests are taken in the order in which they arrive,
// except that those sent `first` go ahead of the others.
class DeviceChannel {
 public:
  void send(DeviceRequest request) {
    {
      std::lock_guard lock(mutex_);
      if (request.first) {
        auto afterFirst =
            std::find_if(queue_.begin(), queue_.end(), [](const DeviceRequest& r) { return !r.first; });
        queue_.insert(afterFirst, std::move(request));
      } else {
        queue_.push_back(std::move(request));
      }
    }
    ready_.notify_one();
  }

  // Waits for the next request. Only the device link task calls this.
  DeviceRequest receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    DeviceRequest request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DeviceRequest> queue_;
};

inline constexpr std::chrono::milliseconds replyWait{1000};

// The body of the device link task: takes requests from the channel for ever.
[[noreturn]] void serialWorker(std::string portName, DeviceChannel& channel);

// One exchange on the named port: open (115200 8N1 raw, exclusive, input pending from before
// discarded), write, ReadLine, close. Returns the reply line with its line feed, or the empty
// text on any failure. Waits at most replyWait for the port to take the whole command (a
// device that stops reading fails the write, it never blocks) and replyWait for the line;
// bytes that the device hasn't taken by the end are dropped with the port. (Not called `exchange`: with
// std::string arguments, an unqualified call would find std::exchange by argument-dependent lookup and
// silently call that instead.)
std::string runExchange(const std::string& portName, std::string_view command);

// Reads until a line feed and returns everything up to and including it (bytes after it are
// dropped), or the empty text when no complete line arrives within `timeout` or a read fails.
std::string ReadLine(int fd, std::chrono::milliseconds timeout);

// The device's answer cut out of a reply line: from the first occurrence of the command's
// expected prefix up to the line feed, or "Err".
//   ("~I", "xy~Ia b c d e\n") => "~Ia b c d e"      ("~U1", "~U1\n") => "Err"
//   ("~W", "~Fok\r\n") => "~Fok\r"                  ("~", "~\n") => "Err" (no prefix to expect)
std::string answerFromReply(std::string_view command, std::string_view replyLine);

// Sends the command through the device link, waits for the reply and returns the answer.
std::string sendrecv(std::string_view command, DeviceChannel& channel,
                     RequestOrder order = RequestOrder::inTurn);

// As sendrecv, but without waiting: `done` gets the answer on the device link task. While
// `stillWanted` (see DeviceRequest) is given and says false when its turn comes, the command
// is never sent and `done` is never called.
void sendrecvAsync(std::string command, DeviceChannel& channel, std::function<void(std::string answer)> done,
                   std::function<bool()> stillWanted = {});

}  // namespace quarno
