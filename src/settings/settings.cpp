#include "settings/settings.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include "app/crash_reporter.h"
#include "common/product.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/system.h"

namespace quor {
namespace {

using nlohmann::json;

// Serialises every access to the file within the process: cycles from the UI thread and
// from socket client threads would otherwise lose each other's changes.
std::mutex settingsMutex;

json LoadUnlocked() {
  std::ifstream file(GetSettingsPath(), std::ios::binary);
  if (!file.is_open()) return nullptr;
  json document;
  try {
    // Not strict: text after the first complete value is ignored.
    file >> document;
  } catch (const json::parse_error& error) {
    // The parser has filled `document` up to the error; the caller gets that part so the
    // members read so far survive the next save.
    CrashReporter::Instance().CaptureMessageEvent(
        CrashLevel::Error, "json", "Error parsing JSON file",
        json{{"type", "nlohmann::json::parse_error"}, {"value", error.what()}});
  } catch (const std::exception&) {
    return nullptr;  // not readable at all (a folder in its place, an I/O error)
  }
  return document;
}

bool SaveUnlocked(const json& document) {
  return platform::WriteFileAtomically(GetSettingsPath(), SerializeSettings(document),
                                       platform::FileMode::Text);
}

std::string GetStringSetting(const char* key) {
  const json document = LoadSettings();
  if (!document.is_object()) return {};
  const auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::filesystem::path GetAppDataFolder() {
  const auto roaming = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  if (!roaming) return platform::GetExecutablePath().parent_path();

  const auto folder = *roaming / product::kVendorFolder / product::kProductFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder, error)) {
    platform::FatalAppExit("Couldn't create AppData directory!");
  }
  return folder;
}

std::filesystem::path GetSettingsPath() { return GetAppDataFolder() / "settings.json"; }

std::string SerializeSettings(const json& document) {
  // Replace rather than throw on invalid UTF-8 so one odd byte cannot cost the whole file.
  return document.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

json LoadSettings() {
  std::lock_guard lock(settingsMutex);
  return LoadUnlocked();
}

bool SaveSettings(const json& document) {
  std::lock_guard lock(settingsMutex);
  return SaveUnlocked(document);
}

bool UpdateSettings(const std::function<void(json& document)>& change) {
  std::lock_guard lock(settingsMutex);
  json document = LoadUnlocked();
  if (!document.is_object()) document = json::object();
  change(document);
  return SaveUnlocked(document);
}

std::string GetRunningWallpaperSetting() { return GetStringSetting(settings_keys::kRunningWallpaper); }
std::string GetDisplayModeSetting() { return GetStringSetting(settings_keys::kDisplayMode); }
std::string GetRunnerPathSetting() { return GetStringSetting(settings_keys::kRunnerPath); }
std::string GetWallpaperPathSetting() { return GetStringSetting(settings_keys::kWallpaperPath); }
std::string GetTessaryPathSetting() { return GetStringSetting(settings_keys::kTessaryPath); }

json GetWallpaperConfig(std::string_view path) {
  const json document = LoadSettings();
  if (!document.is_object()) return nullptr;
  const auto configs = document.find(settings_keys::kConfigs);
  if (configs == document.end() || !configs->is_object()) return nullptr;
  const auto entry = configs->find(std::string(path));
  if (entry == configs->end()) return nullptr;
  return *entry;
}

bool SetWallpaperConfig(std::string_view path, const json& value) {
  return UpdateSettings([&](json& document) {
    json& configs = document[settings_keys::kConfigs];
    if (!configs.is_object()) configs = json::object();
    configs[std::string(path)] = value;
  });
}

}  // namespace quor
