#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/links.h"
#include "base/process.h"
#include "text/ascii.h"

namespace quarno {
namespace {

// The descriptor that lines go to. It changes once at most (to the log file) and the old one
// stays open, so a writer that read the old value still writes to a valid descriptor.
std::atomic<int> sinkFd{STDERR_FILENO};

std::string osReason(int error) { return lowerAscii(std::strerror(error)); }

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampLength + message.size() + 1);
  line.append(stamp, stampLength).append(message).push_back('\n');

  const int fd = sinkFd.load();
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log; the program goes on
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> logToFile(const std::string& path) {
  auto target = followTrustedLinks(path);
  if (!target) return std::unexpected("open " + target.error());
  // O_NOFOLLOW: a link put in place of the checked file since the check isn't followed either.
  int fd = ::open(target->c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected("open " + path + ": " + osReason(errno));
  sinkFd.store(fd);
  return {};
}

void fatal(std::string_view message) {
  logLine(message);
  endProcess(1);
}

}  // namespace quarno
