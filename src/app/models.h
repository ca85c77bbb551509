#pragma once
// The settings record, its file settings.json and the lock that guards the shared copy.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "text/json.h"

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

// The one record shared by the poller and the web handlers for the whole run, with two locks.
// SettingsMutex guards the record and its JSON text, and is held only to copy them or to put a
// new record in place: never across file access, so that a reader (GET /settings on a
// connection's thread, the poller) never waits for the disk. saveMutex_ puts the changes in
// order: update() holds it from the copy of the record through the change and its file write
// until the changed copy is in place, so that changes never overlap and the file ends equal to
// the record once a change has returned (unless its write failed). A reader during a change
// sees the record as it was before it.
//   auto [enabled, userId] = shared.read([](const Settings& s) { return std::pair(s.ConEn, s.ConUID); });
//   shared.update([&](Settings& s) { s.ConUID = id; return Write(s); });
// Beside the record it keeps the record's JSON text (settingsJson), renewed with every change,
// so that readers of the text (GET /settings) take a ready string.
class SharedSettings {
 public:
  SharedSettings();

  // Runs `access` on the record under SettingsMutex: keep it to copying fields, never waiting
  // for the device link, the cloud service or the disk.
  template <typename Access>
  auto read(Access&& access) const {
    std::lock_guard lock(SettingsMutex);
    return std::forward<Access>(access)(std::as_const(record_));
  }
  // Runs `access` on a copy of the record, which may change it and write it to settings.json;
  // then the copy takes the record's place, however `access` ends (a throw included: it may
  // have changed the copy first). One change after the other, in the order they come.
  template <typename Access>
  auto update(Access&& access) {
    std::lock_guard saving(saveMutex_);
    struct Change {
      SharedSettings& shared;
      Settings next;
      ~Change() { shared.replace(std::move(next)); }
    } change{*this, copy()};
    return std::forward<Access>(access)(change.next);
  }
  Settings copy() const {
    return read([](const Settings& settings) { return settings; });
  }
  // settingsJson() of the record as it stands. Only the pointer is copied under the lock.
  std::shared_ptr<const std::string> json() const;
  // For the end of the process: waits, at most `bound`, for the change in progress (and its
  // file write) to finish, and lets no other change begin afterwards. False when the bound
  // passed first.
  bool holdChanges(std::chrono::milliseconds bound);

 private:
  // Puts `next` and its JSON text in place; the text is made before SettingsMutex is taken.
  void replace(Settings next) noexcept;

  std::timed_mutex saveMutex_;       // orders the changes; held across their file access
  mutable std::mutex SettingsMutex;  // the record and its text; held only to copy or swap them
  Settings record_;
  std::shared_ptr<const std::string> json_;  // guarded by SettingsMutex; null: format on demand
};

// The defaults of a fresh start, with `deviceId` as ConDev.
Settings defaultSettings(std::string deviceId);

// The record's fields by their names, in file order, pointing into `settings`: what the readers
// of the settings file and of posted bodies fill.
std::array<RecordField, 8> settingsFields(Settings& settings);

// The record as one line of JSON, the form of settings.json and of GET /settings:
//   {"ConEn":false,"ConUID":"","ConDev":"…","ConAlias":"QUARNO-1","ConAlert":false,
//    "ConAlertVal":1,"ConAlertSens":0,"ConAlertTimeout":5}   (without the line break)
std::string settingsJson(const Settings& settings);

enum class SettingsError {
  unreadable,  // settings.json can't be read: the record is untouched
  malformed,   // not well-formed JSON: the record is untouched
  mismatch,    // some member had the wrong type, or the JSON is neither an object nor null:
               // the other members were applied
  unwritable,  // settings.json can't be written: the old file is untouched
};

// Replaces settings.json (in the working directory) with the record, by replaceFile
// (filereplace.h). A new file gets mode 0600 less the umask; an existing one keeps its mode
// and, where the process may set it, its owner. The new text goes to a temporary file that is
// flushed to disk and renamed over the old one, so a crash or a full disk leaves either the old
// or the new content, and a failed write leaves the old file byte for byte and no temporary
// file. Only where the directory takes no new file but settings.json may be written, or where
// settings.json is a mount point of its own (a file bound into a container), is it rewritten in
// place, after the room for the new text has been taken. A settings.json that is
// a trusted symbolic link (links.h) stays one: the file it points to is replaced; an untrusted
// link fails the write. A read-only settings.json is not replaced.
std::expected<void, SettingsError> Write(const Settings& settings);

// Writes `settings` with Write and gives the record that settings.json now holds, taken from
// the text just written rather than from the file again: `settings` itself, but for a byte
// that isn't part of well-formed UTF-8, which comes back as U+FFFD as the file reads.
std::expected<Settings, SettingsError> writeAndKeep(const Settings& settings);

// Reads the whole of settings.json (through trusted links only) and applies its members to
// `settings` by the reading rules (see applySettingsJson).
std::expected<void, SettingsError> Read(Settings& settings);

// Applies the members of a JSON text to `settings` by the reading rules of applyJsonObject
// (text/json.h): a key selects its field by selectField (text/fields.h); unknown keys skipped; null leaves
// the field; a top-level null succeeds. Not well-formed: nothing changed, `malformed`. A wrong type: the
// other members applied, `mismatch`. `message` gets a readable reason on failure, e.g.
// "syntax error at line 1, column 6" or "member \"ConAlertVal\" can't take a string".
std::expected<void, SettingsError> applySettingsJson(std::string_view text, Settings& settings,
                                                     std::string* message = nullptr);

// The settings step of start-up: removes the temporary files that killed writers left beside
// settings.json (removeAbandonedTemporaries in filereplace.h), then defaults with a fresh device id, then
// settings.json; when that read fails for any reason, the record as it then stands is written back. Ends the
// process with "Setting file creation error. Exit." (status 1) when that write fails too, after a line that
// names the file by its full path and the system's reason ("cannot write /data/settings.json: Permission
// denied"), or the link when settings.json is a symbolic link that isn't followed.
void loadSettings(SharedSettings& shared);

}  // namespace quarno
