#include "models.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "ascii.h"
#include "json.h"
#include "links.h"
#include "log.h"

namespace quarno {
namespace {

// Resolved against the working directory at every access.
constexpr const char* settingsFile = "settings.json";

// The record's members with their keys, in file order: the one table that the writer and the
// reader share.
struct SettingsMember {
  std::string_view Name;
  std::variant<bool Settings::*, std::string Settings::*, std::int64_t Settings::*> Field;
};
constexpr std::array<SettingsMember, 8> settingsMembers{{
    {"ConEn", &Settings::ConEn},
    {"ConUID", &Settings::ConUID},
    {"ConDev", &Settings::ConDev},
    {"ConAlias", &Settings::ConAlias},
    {"ConAlert", &Settings::ConAlert},
    {"ConAlertVal", &Settings::ConAlertVal},
    {"ConAlertSens", &Settings::ConAlertSens},
    {"ConAlertTimeout", &Settings::ConAlertTimeout},
}};

// Reads the whole of `path`, following only trusted links (links.h). Only a regular file
// counts: a directory, a FIFO or a device is unreadable (and opening a FIFO doesn't wait for a
// writer).
std::optional<std::string> readWholeFile(const char* path) {
  auto target = followTrustedLinks(path);
  if (!target) return std::nullopt;
  // O_NOFOLLOW: a link put in place of the checked file since the check isn't followed either.
  int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace();
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The directory and the name of a file path: "conf/live.json" => ("conf", "live.json"),
// "settings.json" => (".", "settings.json"), "/live.json" => ("/", "live.json").
std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The temporary files of a write beside "<name>": ".<name>.<pid>.<n>.tmp". The pid of the
// writer, or nothing for a name of another form.
//   (".settings.json.4711.3.tmp", "settings.json") => 4711
std::optional<pid_t> temporaryWriter(std::string_view entry, std::string_view name) {
  std::string prefix = "." + std::string(name) + ".";
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return std::nullopt;
  std::string_view numbers = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  auto dot = numbers.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == numbers.size()) return std::nullopt;
  auto allDigits = [](std::string_view text) {
    return text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view pid = numbers.substr(0, dot);
  if (!allDigits(pid) || !allDigits(numbers.substr(dot + 1))) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Rewrites an existing file where it stands: truncate, write, flush to disk. A crash in the
// middle leaves a torn file, so this is only the way out when no temporary file can be made
// beside it (a directory that the user may not write, holding a file that they may).
bool rewriteInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) == 0 &&
                 writeAll(fd, text) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && written;
}

// Replaces the content of `path` through a temporary file in the same directory: write, flush
// to disk, rename over. Either the old or the new content is at `path` at every moment.
bool replaceFile(const std::string& path, std::string_view text) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return false;  // a directory, a device, a FIFO
  // Opening a read-only file for writing would fail; renaming over it must not succeed either.
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;

  auto [directory, name] = splitPath(path);
  if (directory != "/") directory += "/";

  // O_EXCL: never reuse a name that a write of another process, or a crashed one, left.
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = directory + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
    // Created 0644 less the umask, as a new settings.json should be.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return exists && rewriteInPlace(path, text);

  bool written = true;
  if (exists) {
    // The owner where the process may set it (a group of ours, or as root); the mode always.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    written = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  written = written && writeAll(fd, text) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  written = written && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    return false;
  }

  // Make the rename itself durable. Some file systems can't sync a directory; the new content
  // is in place either way.
  int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    (void)::fsync(directoryFd);
    ::close(directoryFd);
  }
  return true;
}

// Removes the temporary files that writers killed in the middle of a write left beside `path`:
// those whose process is gone.
void removeAbandonedTemporaries(const std::string& path) {
  auto [directory, name] = splitPath(path);
  DIR* entries = ::opendir(directory.c_str());
  if (entries == nullptr) return;
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  while (const dirent* entry = ::readdir(entries)) {
    auto writer = temporaryWriter(entry->d_name, name);
    if (!writer || *writer <= 0 || *writer == ::getpid()) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;  // still running, or unknown
    // unlink never follows a link, so whatever the entry is, only the entry goes.
    (void)::unlink((prefix + entry->d_name).c_str());
  }
  ::closedir(entries);
}

}  // namespace

Settings defaultSettings(std::string deviceId) {
  Settings settings;
  settings.ConDev = std::move(deviceId);
  settings.ConAlias = "QUARNO-1";
  settings.ConAlertVal = 1;
  settings.ConAlertTimeout = 5;
  return settings;
}

std::expected<std::string, std::string> newUuid() {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    have += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 15];
  }
  return text;
}

std::optional<std::string> parseUuid(std::string_view text) {
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // The hyphenated form is checked and lowered; the plain form gets the hyphens added.
  auto hyphenated = [&](std::string_view form) -> std::optional<std::string> {
    std::string canonical;
    canonical.reserve(36);
    for (std::size_t i = 0; i < form.size(); ++i) {
      bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphenPlace ? form[i] != '-' : !isHex(form[i])) return std::nullopt;
      canonical += lowerAscii(form[i]);
    }
    return canonical;
  };

  constexpr std::string_view urnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32: {
      std::string canonical;
      canonical.reserve(36);
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isHex(text[i])) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
        canonical += lowerAscii(text[i]);
      }
      return canonical;
    }
    case 36:
      return hyphenated(text);
    case 38:
      return hyphenated(text.substr(1, 36));
    case 45:
      if (!startsWithIgnoringCase(text, urnPrefix)) return std::nullopt;
      return hyphenated(text.substr(urnPrefix.size()));
    default:
      return std::nullopt;
  }
}

std::string settingsJson(const Settings& settings) {
  JsonObjectWriter json;
  for (const auto& member : settingsMembers) {
    std::visit(
        [&](auto field) {
          const auto& value = settings.*field;
          using Value = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, bool>) json.boolean(member.Name, value);
          else if constexpr (std::is_same_v<Value, std::string>) json.string(member.Name, value);
          else json.integer(member.Name, value);
        },
        member.Field);
  }
  return json.finish();
}

std::array<JsonField, 8> settingsFields(Settings& settings) {
  static_assert(settingsMembers.size() == 8);
  std::array<JsonField, 8> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].Name = settingsMembers[i].Name;
    std::visit([&](auto field) { fields[i].Target = &(settings.*field); }, settingsMembers[i].Field);
  }
  return fields;
}

std::expected<void, SettingsError> applySettingsJson(std::string_view text, Settings& settings,
                                                     std::string* message) {
  auto fields = settingsFields(settings);
  auto applied = applyJsonObject(text, fields);
  if (applied) return {};
  if (message) *message = applied.error().Message;
  return std::unexpected(applied.error().Error == JsonReadError::malformed ? SettingsError::malformed
                                                                           : SettingsError::mismatch);
}

std::expected<void, SettingsError> Write(const Settings& settings) {
  std::string text = settingsJson(settings);
  auto target = followTrustedLinks(settingsFile);
  if (!target || !replaceFile(*target, text)) return std::unexpected(SettingsError::unwritable);
  return {};
}

std::expected<void, SettingsError> Read(Settings& settings) {
  auto text = readWholeFile(settingsFile);
  if (!text) return std::unexpected(SettingsError::unreadable);
  return applySettingsJson(*text, settings);
}

void loadSettings(SharedSettings& shared) {
  auto deviceId = newUuid();
  // Without a random source there is no device id to offer the cloud service.
  if (!deviceId) fatal("Device id creation error: " + deviceId.error() + ". Exit.");

  bool written = shared.update([&](Settings& settings) {
    if (auto target = followTrustedLinks(settingsFile)) removeAbandonedTemporaries(*target);
    settings = defaultSettings(std::move(*deviceId));
    if (Read(settings)) return true;
    // Whatever the reason, the file is replaced by the record as the read left it.
    return Write(settings).has_value();
  });
  if (!written) {
    // A link that isn't followed is the one reason worth telling: it names the path.
    if (auto target = followTrustedLinks(settingsFile); !target) logLine(target.error());
    fatal("Setting file creation error. Exit.");
  }
}

}  // namespace quarno
