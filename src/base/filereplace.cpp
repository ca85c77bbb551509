#include "base/filereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quarno {
namespace {

bool writeAll(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory and the name of a file path: "conf/live.json" => ("conf", "live.json"),
// "settings.json" => (".", "settings.json"), "/live.json" => ("/", "live.json").
std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The part of the temporary names of this start: 16 hexadecimal digits from the kernel's random
// source, or, where it has nothing yet, from the clock and the process id.
const std::string& startToken() {
  static const std::string token = [] {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      bits = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<std::uint64_t>(now.tv_nsec) ^
             (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return std::string(text);
  }();
  return token;
}

// What a directory entry is as a temporary file beside "<name>": of this version (nothing in
// processId), of an earlier one (the writer's process id), or nothing.
//   (".live.json.0123456789abcdef.3.tmp", "live.json") => of this version
//   (".live.json.4711.3.tmp", "live.json")             => of an earlier one, process 4711
//   (".live.json.tmp", "live.json"), (".live.json.4711.x.tmp", "live.json") => nothing
struct TemporaryName {
  std::optional<pid_t> processId;
};
std::optional<TemporaryName> temporaryName(std::string_view entry, std::string_view name) {
  std::string prefix = "." + std::string(name) + ".";
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp") || entry.size() < prefix.size() + 4)
    return std::nullopt;
  std::string_view parts = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  auto dot = parts.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view first = parts.substr(0, dot), serial = parts.substr(dot + 1);
  auto all = [](std::string_view text, auto test) {
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hexDigit = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  if (serial.size() > 10 || !all(serial, digit)) return std::nullopt;
  if (first.size() == 16 && all(first, hexDigit)) return TemporaryName{};
  if (first.size() <= 9 && all(first, digit))
    return TemporaryName{static_cast<pid_t>(std::stol(std::string(first)))};
  return std::nullopt;
}

// Makes a fresh temporary file beside `path` and locks it, so that the start-up clean-up of
// another instance leaves it alone. A clean-up may take the file between its creation and the
// lock: then it is no longer ours (the clean-up removes it), and another name is tried. The
// descriptor, or the errno of the failure.
std::expected<int, int> createTemporary(const std::string& directory, const std::string& name,
                                        std::string& temporary, mode_t mode) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = directory + "." + name + "." + startToken() + "." + std::to_string(serial++) + ".tmp";
    // O_EXCL: never reuse a name that another writer holds or left. Created with the new file's
    // mode less the umask; replacing an existing file sets its mode afterwards.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // A file system without locks has no clean-up that could take the file either.
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) return fd;
    struct stat opened {
    }, named{};
    if (locked && ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
        ::lstat(temporary.c_str(), &named) == 0 && sameFile(opened, named)) {
      return fd;
    }
    ::close(fd);
  }
  return std::unexpected(EEXIST);
}

// Rewrites the existing regular file open at `fd` where it stands, for where no temporary file
// can be made beside it. The room for the new text is taken before any old byte changes: the
// blocks for its whole length are reserved (which leaves the visible length alone), then the
// part beyond the old end is written, and cut off again should that fail. Only then are the
// old bytes overwritten and the file cut to the new length.
bool rewriteInPlace(int fd, std::string_view text) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::size_t oldSize = static_cast<std::size_t>(info.st_size);
  const std::size_t newSize = text.size();
  if (newSize > 0) {
    int reserved;
    do {
      reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newSize));
    } while (reserved != 0 && errno == EINTR);
    // A file system that can't reserve has the write past the end alone to fail on.
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  }
  if (newSize > oldSize && !writeAll(fd, text.substr(oldSize), static_cast<off_t>(oldSize))) {
    (void)!::ftruncate(fd, static_cast<off_t>(oldSize));  // the old length back, if it can be
    return false;
  }
  return writeAll(fd, text.substr(0, std::min(oldSize, newSize)), 0) &&
         (newSize >= oldSize || ::ftruncate(fd, static_cast<off_t>(newSize)) == 0) && ::fsync(fd) == 0;
}

bool rewriteInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool written = rewriteInPlace(fd, text);
  return ::close(fd) == 0 && written;
}

// Removes the temporary file `path` unless a writer holds it: only with its lock taken, and only
// while the name still is the file locked, so that a writer can never lose a file it holds.
void removeUnlessHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A symbolic link is no writer's file: the entry goes (unlink never follows a link).
    if (errno == ELOOP) (void)::unlink(path.c_str());
    return;
  }
  struct stat opened {
  }, named{};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
    (void)::unlink(path.c_str());
  }
  ::close(fd);
}

}  // namespace

std::expected<void, int> replaceFile(const std::string& path, std::string_view text, mode_t newFileMode) {
  // The errno of a failure that just happened, kept before any clean-up call can change it
  // (a short write sets none).
  auto failure = [] { return std::unexpected(errno != 0 ? errno : EIO); };
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return std::unexpected(EISDIR);
  if (exists && !S_ISREG(old.st_mode)) return std::unexpected(EINVAL);  // a device, a FIFO
  // Opening a read-only file for writing would fail; renaming over it must not succeed either.
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return failure();

  auto [directory, name] = splitPath(path);
  if (directory != "/") directory += "/";

  std::string temporary;
  auto created = createTemporary(directory, name, temporary, newFileMode);
  if (!created) {
    // The directory takes no new file, but the file may be written: the one way left.
    bool refused = created.error() == EACCES || created.error() == EROFS;
    if (!exists || !refused) return std::unexpected(created.error());
    errno = 0;
    if (rewriteInPlace(path, text)) return {};
    return failure();
  }
  const int fd = *created;

  errno = 0;
  bool written = true;
  if (exists) {
    // The owner where the process may set it (a group of ours, or as root); the mode always.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    errno = 0;
    written = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  written = written && writeAll(fd, text, 0) && ::fsync(fd) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  // Renamed, or removed, while still locked: a clean-up never sees it unheld under this name.
  // The text is on disk once fsync succeeded: what close reports after that changes nothing.
  int renameError = 0;
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    renameError = error = errno;
    written = false;
  }
  if (!written) (void)::unlink(temporary.c_str());
  ::close(fd);
  if (!written) {
    // The file is a mount point of its own (a file bound into a container: EBUSY, or EXDEV
    // where the kernel sees two mounts), which no rename can replace: like a directory that
    // takes no new file, it is rewritten where it stands.
    bool mountPoint = renameError == EBUSY || renameError == EXDEV;
    if (!exists || !mountPoint) return std::unexpected(error);
    errno = 0;
    if (rewriteInPlace(path, text)) return {};
    return failure();
  }

  // Make the rename itself durable. Some file systems can't sync a directory; the new content
  // is in place either way.
  int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    (void)::fsync(directoryFd);
    ::close(directoryFd);
  }
  return {};
}

void removeAbandonedTemporaries(const std::string& path) {
  auto [directory, name] = splitPath(path);
  DIR* entries = ::opendir(directory.c_str());
  if (entries == nullptr) return;
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  while (const dirent* entry = ::readdir(entries)) {
    auto temporary = temporaryName(entry->d_name, name);
    if (!temporary) continue;
    // An earlier version's writer takes no lock: its file stays while a process of its id
    // lives. Our own id is no such writer: this start writes only names of the new form.
    if (auto writer = temporary->processId;
        writer && *writer > 0 && *writer != ::getpid() && (::kill(*writer, 0) == 0 || errno != ESRCH)) {
      continue;
    }
    removeUnlessHeld(prefix + entry->d_name);
  }
  ::closedir(entries);
}

}  // namespace quarno
