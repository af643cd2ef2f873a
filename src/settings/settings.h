#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The settings file: one JSON object in "settings.json" of the data folder. Nothing is
// cached; every read parses the file and every change is a whole load-change-save cycle.
namespace quor {

// The per-user data folder, created with its parents; ends the process when it cannot be
// made. Falls back to the executable's folder when the system has no such folder.
std::filesystem::path GetAppDataFolder();
std::filesystem::path GetSettingsPath();

// The parsed document; null when the file cannot be opened. A file that does not parse is
// reported to the crash reporter and yields what was read before the error.
nlohmann::json LoadSettings();

// Writes the whole document; false when the file could not be written.
bool SaveSettings(const nlohmann::json& document);

// One load-change-save cycle, serialised with every other cycle and read of the process so
// no update is lost. `change` gets an object (a document that is not an object is treated
// as empty). Returns the result of the save.
bool UpdateSettings(const std::function<void(nlohmann::json& document)>& change);

// The key's string value; empty when the document is not an object, the key is missing or
// holds another type.
std::string GetRunningWallpaperSetting();
std::string GetDisplayModeSetting();
std::string GetRunnerPathSetting();
std::string GetWallpaperPathSetting();
std::string GetTessaryPathSetting();

// Stored configuration values of the wallpaper at `path` (UTF-8); null when there are none.
nlohmann::json GetWallpaperConfig(std::string_view path);
bool SetWallpaperConfig(std::string_view path, const nlohmann::json& value);

namespace settings_keys {
inline constexpr const char* kStartedBefore = "startedBefore";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kUserId = "userId";
inline constexpr const char* kRunningWallpaper = "runningWallpaper";
inline constexpr const char* kDisplayMode = "displayMode";
inline constexpr const char* kConfigs = "configs";
inline constexpr const char* kRunnerPath = "runnerPath";
inline constexpr const char* kWallpaperPath = "wallpaperPath";
inline constexpr const char* kTessaryPath = "tessaryPath";
}  // namespace settings_keys

// The file's text for a document: 4-space indentation, keys in byte order, UTF-8 as is,
// one final line end.
std::string SerializeSettings(const nlohmann::json& document);

}  // namespace quor
