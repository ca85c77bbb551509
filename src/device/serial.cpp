#include "device/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "base/tally.h"

namespace quarno {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t readBufferSize = 4096;

// At 115200 baud a device sends about 11.5 kB in one reply wait. Input that runs far beyond
// that without a line feed is noise, not an answer, and stops being collected.
constexpr std::size_t longestReply = 64 * 1024;

// 115200 baud, 8N1, raw, no flow control. Only the listed bits change; the port keeps the rest.
void applyLineSettings(termios& tio) {
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN);
  tio.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                   IXANY | IXOFF);
  tio.c_oflag &= ~OPOST;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

// The port of one exchange: open with the line settings, in exclusive mode. The descriptor
// stays non-blocking: every read and write waits for the port with poll() against the
// exchange's deadline, so a device that stops reading or writing can't hold the link.
// Closing drops what the device hasn't taken (a serial driver would otherwise wait for the
// output to drain) and leaves exclusive mode first. A device that answered has taken the
// command, so after an answer there is nothing to drop.
class Port {
 public:
  explicit Port(const std::string& name) {
    // Don't become the controlling terminal and don't wait for the carrier.
    fd_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    if (!setUp()) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ < 0) return;
    if (!answered_) ::tcflush(fd_, TCOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // a failing close changes nothing for the next exchange
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void answered() { answered_ = true; }

 private:
  bool setUp() {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;  // also: not a terminal
    applyLineSettings(tio);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
    if (::ioctl(fd_, TIOCEXCL) != 0) return false;
    // A line that came late for an earlier exchange must not pass for this one's answer.
    ::tcflush(fd_, TCIFLUSH);
    return true;
  }

  int fd_ = -1;
  bool answered_ = false;
};

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the port has `events` or the deadline passes; false on time-out, hang-up or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = millisecondsUntil(deadline);
    if (left == 0) return false;
    pollfd port{fd, events, 0};
    int ready = ::poll(&port, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return (port.revents & events) != 0;
  }
}

// Writes the whole command, in as many writes as the port takes, within the reply wait. A
// device that stops taking bytes fails the write instead of holding the link for ever.
bool writeCommand(int fd, std::string_view command) {
  const auto deadline = Clock::now() + replyWait;
  while (!command.empty()) {
    ssize_t n = ::write(fd, command.data(), command.size());
    if (n > 0) {
      command.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view expectedPrefix(std::string_view command) {
  if (command.starts_with("~U")) return "~A";
  if (command.starts_with("~W")) return "~F";
  return command.substr(0, 2);
}

}  // namespace

std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  auto buffer = std::make_unique<char[]>(readBufferSize);
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return {};
    ssize_t n = ::read(fd, buffer.get(), readBufferSize);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};  // the port failed or the device went away
    std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    if (auto end = chunk.find('\n'); end != std::string_view::npos) {
      // The line is complete; whatever follows it is dropped with the port.
      line.append(chunk.substr(0, end + 1));
      return line;
    }
    line.append(chunk);
    if (line.size() > longestReply) return {};
  }
}

std::string runExchange(const std::string& portName, std::string_view command) {
  Port port(portName);
  if (!port.isOpen()) return {};
  if (!writeCommand(port.fd(), command)) return {};
  std::string line = ReadLine(port.fd(), replyWait);
  if (!line.empty()) port.answered();
  return line;
}

void serialWorker(std::string portName, DeviceChannel& channel) {
  for (;;) {
    DeviceRequest request = channel.receive();
    if (request.stillWanted && !request.stillWanted()) continue;  // its client has gone
    std::string reply = runExchange(portName, request.command);
    countExchange(reply.empty() ? ExchangeResult::failed : ExchangeResult::ok);
    try {
      if (request.deliver) request.deliver(std::move(reply));
    } catch (const std::exception&) {
      // A client that can't take its answer (out of memory) loses it; the link goes on.
    }
  }
}

std::string answerFromReply(std::string_view command, std::string_view replyLine) {
  // A command shorter than two bytes has no expected prefix, so no answer can match it.
  if (command.size() < 2) return "Err";
  auto start = replyLine.find(expectedPrefix(command));
  if (start == std::string_view::npos) return "Err";
  std::string_view answer = replyLine.substr(start);
  return std::string(answer.substr(0, answer.find('\n')));
}

std::string sendrecv(std::string_view command, DeviceChannel& channel, RequestOrder order) {
  // The request owns the promise, so it outlives the hand-over even after this call returns.
  auto reply = std::make_shared<std::promise<std::string>>();
  std::future<std::string> line = reply->get_future();
  channel.send({.command = std::string(command),
                .deliver = [reply](std::string replyLine) { reply->set_value(std::move(replyLine)); },
                .stillWanted = {},
                .first = order == RequestOrder::first});
  return answerFromReply(command, line.get());
}

void sendrecvAsync(std::string command, DeviceChannel& channel, std::function<void(std::string answer)> done,
                   std::function<bool()> stillWanted) {
  std::string sent = command;
  channel.send({.command = std::move(sent),
                .deliver = [command = std::move(command), done = std::move(done)](
                               std::string replyLine) { done(answerFromReply(command, replyLine)); },
                .stillWanted = std::move(stillWanted),
                .first = false});
}

}  // namespace quarno
