#pragma once
// Helpers of the web tests: a reader for raw HTTP answers and a plain socket client.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webtest {

// The address that a private network gives the machine besides the loopback (TEST-NET-1).
inline constexpr const char* privateNetworkAddress = "192.0.2.1";

// Moves the calling process into a network namespace of its own with the loopback device up
// and privateNetworkAddress on it, so that what it and its children do on a fixed port can't
// collide with anything else on the machine. Needs root; false when that isn't possible. Call
// it before any thread starts: the namespace belongs to the calling thread and the children it
// starts later.
inline bool enterPrivateNetwork() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq device{};
  std::snprintf(device.ifr_name, sizeof device.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &device) == 0;
  device.ifr_flags = static_cast<short>(device.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &device) == 0;
  // The second address, as an alias of the loopback device.
  ifreq alias{};
  std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:1");
  auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  address->sin_family = AF_INET;
  ::inet_pton(AF_INET, privateNetworkAddress, &address->sin_addr);
  (void)::ioctl(fd, SIOCSIFADDR, &alias);
  ::close(fd);
  return up;
}

// A socket bound to TCP port `port` on every IPv4 address, listening when `listening`; or -1
// with errno set.
inline int bindEveryAddress(std::uint16_t port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 16) != 0)) {
    int failure = errno;
    ::close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

// Why a test can't have TCP port `port` on every IPv4 address to itself, or "" when it can.
inline std::string portTakenReason(std::uint16_t port) {
  int fd = bindEveryAddress(port, false);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return "another program holds port " + std::to_string(port) + " (" + std::strerror(errno) +
         "; `ss -ltnp 'sport = :" + std::to_string(port) +
         "'` shows which); run the tests as root for a private network, or free the port";
}

struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int status() const { return std::stoi(statusLine.substr(9, 3)); }
  // The value of the header of that name (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// Reads one answer from the front of `bytes`; nullopt while it is incomplete. `head`: the
// answer to a HEAD request, whose body isn't sent.
inline std::optional<Answer> takeAnswer(std::string& bytes, bool head = false) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Answer answer;
  std::string_view section(bytes.data(), end);
  std::size_t lineEnd = section.find("\r\n");
  answer.statusLine = std::string(section.substr(0, lineEnd));
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = section.find("\r\n", start);
    std::string_view line =
        section.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      throw std::runtime_error("header line without colon: " + std::string(line));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  int status = answer.status();
  if (!head && status >= 200 && status != 204 && status != 304) {
    auto contentLength = answer.header("Content-Length");
    if (contentLength) length = std::stoul(*contentLength);
  }
  if (bytes.size() < end + 4 + length) return std::nullopt;
  answer.body = bytes.substr(end + 4, length);
  bytes.erase(0, end + 4 + length);
  return answer;
}

// Every answer in `bytes`; fails on trailing bytes.
inline std::vector<Answer> parseAnswers(std::string bytes, bool head = false) {
  std::vector<Answer> answers;
  while (auto answer = takeAnswer(bytes, head)) answers.push_back(std::move(*answer));
  if (!bytes.empty()) throw std::runtime_error("incomplete answer: " + bytes.substr(0, 200));
  return answers;
}

// A blocking TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed: " + std::to_string(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed: " + std::to_string(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next answer, or nullopt when the server closed or `wait` passed first.
  std::optional<Answer> receive(bool head = false,
                                std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto answer = takeAnswer(pending_, head)) return answer;
      if (!readSome(deadline)) return std::nullopt;
    }
  }

  // Whether the server closed the connection (reading up to `wait`); drops what it reads.
  bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (readSome(deadline)) {
    }
    return closed_;
  }

  std::string& pending() { return pending_; }
  int fd() const { return fd_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace webtest
