#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

// The settings file: one JSON object in "settings.json" of the data folder. Nothing is
// cached; every read parses the file and every change is a whole load-change-save cycle.
namespace quor {

// The per-user data folder, created with its parents; ends the process when it cannot be
// made. Falls back to the executable's folder when the system has no such folder.
std::filesystem::path GetAppDataFolder();
std::filesystem::path GetSettingsPath();

// Largest settings file read or written. A file beyond it is unreadable (and kept aside, see
// below); a document whose text would exceed it is not saved.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024 * 1024;

// Largest configuration value of one wallpaper that is stored: its compact text (the most a
// wallpaper could ever be sent) and its indented form inside the file.
inline constexpr std::size_t kMaxStoredConfigBytes = 65532;
inline constexpr std::size_t kMaxStoredConfigFileBytes = 1024 * 1024;

// How many unreadable settings files are kept beside the data folder's settings.
inline constexpr int kKeptUnreadableSettings = 3;

// The parsed document; null when the file is missing or cannot be read. A file that does
// not parse is reported to the crash reporter and yields what was read before the error; a
// number out of a double's range reads as the largest value of its sign instead of spoiling
// the file. A settings.json that is a link is read (and saved) where it points.
nlohmann::json LoadSettings();

// As LoadSettings, but nothing when the file is there and could not be read (an I/O error,
// permissions, no descriptor left, a folder in its place): such a run is no first run.
std::optional<nlohmann::json> TryLoadSettings();

// The document a settings text holds, as LoadSettings reads it (byte-order mark, trailing
// text, out-of-range numbers, depth bound); `error` is set when it does not parse whole.
ParsedJson ParseSettingsText(std::string_view text);

// Writes the whole document; false when it was not saved. What stands at the path decides:
// a file that could not be read is never replaced (it may hold everything the user had), nor
// is a folder; a file that does not parse, holds no object, is too big or is not a regular
// file is first kept as "settings.json.unreadable-<UTC time>" (the newest few are kept), and
// the save is abandoned when it cannot be kept. Every failure is logged.
bool SaveSettings(const nlohmann::json& document);

// Called, from whichever thread saved, with a text for the user the first time in the run
// that a change could not be saved. Setting it again (or to nothing) starts over.
void SetSettingsSaveFailedHandler(std::function<void(const std::string& message)> handler);

// Removes what a save cut short by a crash left in the data folder. Call once at start, by
// the instance that owns the folder.
void RemoveStaleSettingsFiles();

// One load-change-save cycle, serialised with every other cycle and read of the process so
// no update is lost. `change` gets an object (a document that is not an object is treated
// as empty); it is not called when the file could not be read. Returns whether it was saved.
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
// False, with a log line and nothing saved, for a value nested too deep or too large to
// store (see kMaxStoredConfigBytes).
bool SetWallpaperConfig(std::string_view path, const nlohmann::json& value);

// Whether a configuration value may be stored; the reason when not.
std::optional<std::string> CheckStorableConfig(const nlohmann::json& value);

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
