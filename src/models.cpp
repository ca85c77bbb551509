#include "models.h"

// Placeholder until the settings module lands.
namespace quarno {

Settings defaultSettings(std::string deviceId) {
  Settings settings;
  settings.ConDev = std::move(deviceId);
  settings.ConAlias = "QUARNO-1";
  settings.ConAlertVal = 1;
  settings.ConAlertTimeout = 5;
  return settings;
}

std::expected<std::string, std::string> newUuid() { return std::unexpected("not implemented"); }
std::string settingsJson(const Settings&) { return "{}"; }
std::expected<void, SettingsError> Write(const Settings&) { return std::unexpected(SettingsError::unwritable); }
std::expected<void, SettingsError> Read(Settings&) { return std::unexpected(SettingsError::unreadable); }
std::expected<void, SettingsError> applySettingsJson(std::string_view, Settings&, std::string*) {
  return std::unexpected(SettingsError::malformed);
}
void loadSettings(SharedSettings& shared) { shared.record = defaultSettings(""); }

}  // namespace quarno
