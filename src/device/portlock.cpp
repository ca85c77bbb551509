#include "device/portlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quarno {
namespace {

// The lock file that this process holds, for the signal handlers: a fixed buffer, since they
// may only make async-signal-safe calls.
char heldPath[4096];

void unlinkAndEnd(int signal) {
  if (heldPath[0] != '\0') ::unlink(heldPath);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::string errorText(int error) { return std::strerror(error); }

// The whole text of a file, or none when it can't be read.
std::optional<std::string> readText(int fd) {
  std::string text;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 256) return text;  // no lock file of this convention is that long
  }
}

bool processRuns(long pid) {
  // EPERM: it runs, as another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string portLockName(std::string_view resolvedDevice) {
  std::string_view name = resolvedDevice;
  if (name.starts_with("/dev/")) {
    name.remove_prefix(5);
  } else if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string lockName = "LCK..";
  for (char c : name) lockName += c == '/' ? '_' : c;
  return lockName;
}

std::string portLockText(long pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

std::optional<long> portLockHolder(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  auto last = text.find_last_not_of(" \t\r\n");
  std::string_view digits = text.substr(first, last - first + 1);
  if (digits.size() > 10) return std::nullopt;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

PortLock lockPort(const std::string& port, std::string_view directory) {
  // The device that a link (/dev/serial/by-id/...) names; a name that doesn't resolve yet (the
  // adapter unplugged) as given.
  std::string device = port;
  if (char* resolved = ::realpath(port.c_str(), nullptr)) {
    device = resolved;
    std::free(resolved);
  }
  std::string path = std::string(directory) + "/" + portLockName(device);
  PortLock result{PortLock::Outcome::unavailable, path, 0, ""};

  // The PID goes into a file of this process's own first, which is then linked to the lock's
  // name: the lock file holds the whole PID from its first moment.
  long pid = ::getpid();
  std::string own = std::string(directory) + "/.LCK.quarno." + std::to_string(pid);
  int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    result.reason = std::string(directory) + ": " + errorText(errno);
    return result;
  }
  std::string text = portLockText(pid);
  // Readable by everyone (a second program run by another user names the holder), whatever
  // the umask.
  bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(own.c_str());
    result.reason = own + ": " + errorText(writeError);
    return result;
  }

  for (int round = 0; round < 10; ++round) {
    if (::link(own.c_str(), path.c_str()) == 0) {
      ::unlink(own.c_str());
      result.outcome = PortLock::Outcome::locked;
      std::snprintf(heldPath, sizeof heldPath, "%s", path.c_str());
      for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, unlinkAndEnd);
      return result;
    }
    if (errno != EEXIST) {
      result.reason = path + ": " + errorText(errno);
      break;
    }
    // Someone's lock: held while its PID runs. Read under an exclusive flock, so that of two
    // programs that find the same stale lock only one removes it (the other then finds it gone,
    // or the first one's new lock).
    int existing = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (existing < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: try again
      result.reason = path + ": " + errorText(errno);
      break;
    }
    ::flock(existing, LOCK_EX);
    struct stat opened{};
    struct stat named{};
    bool same = ::fstat(existing, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
                opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
    std::optional<std::string> content = same ? readText(existing) : std::nullopt;
    std::optional<long> holder = content ? portLockHolder(*content) : std::nullopt;
    if (same && holder && processRuns(*holder)) {
      ::close(existing);
      result.outcome = PortLock::Outcome::held;
      result.holder = *holder;
      break;
    }
    if (same && !holder && round < 5) {
      // A lock file that another program is still writing: give it a moment.
      ::close(existing);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (same && ::unlink(path.c_str()) != 0) {
      // A stale lock that this user may not remove (another user's, in a sticky directory).
      result.reason = "the stale lock " + path + " can't be removed: " + errorText(errno);
      ::close(existing);
      break;
    }
    ::close(existing);
  }
  ::unlink(own.c_str());
  if (result.outcome == PortLock::Outcome::unavailable && result.reason.empty()) {
    result.reason = path + ": taken by others again and again";
  }
  return result;
}

void releasePortLock() {
  if (heldPath[0] != '\0') ::unlink(heldPath);
  heldPath[0] = '\0';
}

}  // namespace quarno
