#include "app/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "base/filereplace.h"
#include "base/links.h"
#include "base/log.h"
#include "base/uuid.h"
#include "text/json.h"

namespace quarno {
namespace {

// Resolved against the working directory at every access.
constexpr const char* settingsFile = "settings.json";

// The record's members with their keys, in file order: the one table that the writer and the
// reader share.
struct SettingsMember {
  std::string_view name;
  std::variant<bool Settings::*, std::string Settings::*, std::int64_t Settings::*> field;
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

}  // namespace

Settings defaultSettings(std::string deviceId) {
  Settings settings;
  settings.ConDev = std::move(deviceId);
  settings.ConAlias = "QUARNO-1";
  settings.ConAlertVal = 1;
  settings.ConAlertTimeout = 5;
  return settings;
}

std::string settingsJson(const Settings& settings) {
  JsonObjectWriter json;
  for (const auto& member : settingsMembers) {
    std::visit(
        [&](auto field) {
          const auto& value = settings.*field;
          using Value = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, bool>)
            json.boolean(member.name, value);
          else if constexpr (std::is_same_v<Value, std::string>)
            json.string(member.name, value);
          else
            json.integer(member.name, value);
        },
        member.field);
  }
  return json.finish();
}

namespace {

// The JSON text of `settings` to keep beside it, or null when there is no memory for it (json()
// then formats the record itself until the next change).
std::shared_ptr<const std::string> keptJson(const Settings& settings) noexcept {
  try {
    return std::make_shared<const std::string>(settingsJson(settings));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

SharedSettings::SharedSettings() : json_(keptJson(record_)) {}

std::shared_ptr<const std::string> SharedSettings::json() const {
  std::lock_guard lock(SettingsMutex);
  if (json_) return json_;
  // The last change ran out of memory: the text of this moment.
  return std::make_shared<const std::string>(settingsJson(record_));
}

void SharedSettings::replace(Settings next) noexcept {
  auto text = keptJson(next);
  std::lock_guard lock(SettingsMutex);
  record_ = std::move(next);
  json_ = std::move(text);
}

std::array<RecordField, 8> settingsFields(Settings& settings) {
  static_assert(settingsMembers.size() == 8);
  std::array<RecordField, 8> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].name = settingsMembers[i].name;
    std::visit([&](auto field) { fields[i].target = &(settings.*field); }, settingsMembers[i].field);
  }
  return fields;
}

std::expected<void, SettingsError> applySettingsJson(std::string_view text, Settings& settings,
                                                     std::string* message) {
  auto fields = settingsFields(settings);
  auto applied = applyJsonObject(text, fields);
  if (applied) return {};
  if (message) *message = applied.error().message;
  return std::unexpected(applied.error().error == JsonReadError::malformed ? SettingsError::malformed
                                                                           : SettingsError::mismatch);
}

namespace {

// settings.json holds the cloud account's only credential: a new one is the owner's alone.
constexpr mode_t settingsFileMode = 0600;

// The absolute form of `path`, for messages: "settings.json" => "/data/settings.json".
std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::array<char, 4096> directory{};
  if (::getcwd(directory.data(), directory.size()) == nullptr) return path;
  std::string absolute = directory.data();
  if (!absolute.ends_with('/')) absolute += '/';
  return absolute + path;
}

// `reason`, where given, gets a line for the log on failure, e.g.
// "cannot write /data/settings.json: Permission denied".
std::expected<void, SettingsError> writeText(const std::string& text, std::string* reason = nullptr) {
  auto target = followTrustedLinks(settingsFile);
  if (!target) {
    if (reason) *reason = target.error();
    return std::unexpected(SettingsError::unwritable);
  }
  if (auto replaced = replaceFile(*target, text, settingsFileMode); !replaced) {
    if (reason) *reason = "cannot write " + absolutePath(*target) + ": " + std::strerror(replaced.error());
    return std::unexpected(SettingsError::unwritable);
  }
  return {};
}

}  // namespace

std::expected<void, SettingsError> Write(const Settings& settings) {
  return writeText(settingsJson(settings));
}

std::expected<Settings, SettingsError> writeAndKeep(const Settings& settings) {
  std::string text = settingsJson(settings);
  if (auto written = writeText(text); !written) return std::unexpected(written.error());
  // The text holds all eight members in the writer's own form: it always reads back whole.
  Settings kept;
  if (!applySettingsJson(text, kept)) return settings;
  return kept;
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

  std::string reason;
  bool written = shared.update([&](Settings& settings) {
    if (auto target = followTrustedLinks(settingsFile)) removeAbandonedTemporaries(*target);
    settings = defaultSettings(std::move(*deviceId));
    if (Read(settings)) return true;
    // Whatever the reason, the file is replaced by the record as the read left it.
    return writeText(settingsJson(settings), &reason).has_value();
  });
  if (!written) {
    // The file and the system's reason (or the link that isn't followed), then the fixed line.
    logLine(reason);
    fatal("Setting file creation error. Exit.");
  }
}

bool SharedSettings::holdChanges(std::chrono::milliseconds bound) {
  // Never unlocked: the process ends with no change begun after this.
  return saveMutex_.try_lock_for(bound);
}

}  // namespace quarno
