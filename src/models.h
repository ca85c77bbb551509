#pragma once
// The settings record, its file settings.json and the lock that guards the shared copy.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace quarno {

// Fields in file order. Members start at their zero values, which is what a posted record
// starts from; the defaults of a fresh start come from defaultSettings().
struct Settings {
  bool ConEn = false;
  std::string ConUID;
  std::string ConDev;
  std::string ConAlias;
  bool ConAlert = false;
  std::int64_t ConAlertVal = 0;
  std::int64_t ConAlertSens = 0;
  std::int64_t ConAlertTimeout = 0;

  bool operator==(const Settings&) const = default;
};

// The one record shared by the poller and the web handlers for the whole run.
// Hold SettingsMutex only to copy, change or write the record: never while waiting for the
// device link or the cloud service. Copy the fields you need and work on the copy.
struct SharedSettings {
  std::mutex SettingsMutex;
  Settings record;

  Settings copy() {
    std::lock_guard lock(SettingsMutex);
    return record;
  }
};

// The defaults of a fresh start, with `deviceId` as ConDev.
Settings defaultSettings(std::string deviceId);

// A fresh version 4 UUID from the kernel's random source, canonical lower-case form.
std::expected<std::string, std::string> newUuid();

// The record as one line of JSON, the form of settings.json and of GET /settings.
std::string settingsJson(const Settings& settings);

enum class SettingsError {
  unreadable,  // settings.json can't be read: the record is untouched
  malformed,   // not well-formed JSON: the record is untouched
  mismatch,    // some member had the wrong type: the other members were applied
  unwritable,  // settings.json can't be written: the old file is untouched
};

// Replaces settings.json with the record, so that the file always holds either the old or the
// new content.
std::expected<void, SettingsError> Write(const Settings& settings);

// Applies the members of settings.json to `settings` by the reading rules.
std::expected<void, SettingsError> Read(Settings& settings);

// Applies the members of a JSON text to `settings` by the reading rules (exact key, else key
// under case folding; unknown keys skipped; null leaves the field). On a mismatch the other
// members are applied and `mismatch` is returned. `message` gets a readable reason on failure.
std::expected<void, SettingsError> applySettingsJson(std::string_view text, Settings& settings,
                                                     std::string* message = nullptr);

// The settings step of start-up: defaults, then settings.json or a rewrite of it.
// Ends the process with "Setting file creation error. Exit." when neither works.
void loadSettings(SharedSettings& shared);

}  // namespace quarno
