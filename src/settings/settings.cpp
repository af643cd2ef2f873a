#include "settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/debug_log.h"
#include "common/product.h"
#include "common/text.h"
#include "common/time_text.h"
#include "crash/crash_reporter.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/system.h"

namespace quor {
namespace {

using nlohmann::json;

// Serialises every access to the file within the process: cycles from the UI thread and
// from socket client threads would otherwise lose each other's changes.
std::mutex settingsMutex;

// Who hears of the first save that failed; under handlerMutex, never held with another lock.
std::mutex handlerMutex;
std::function<void(const std::string&)> saveFailedHandler;
bool userTold = false;

// What stands at the settings path, and so what a save may do with it.
enum class FileState {
  Missing,     // nothing yet: a save makes the file
  Usable,      // our object: a save replaces it
  KeepAside,   // does not parse, holds no object, too big, or not a regular file: a save
               // keeps it beside the new one first
  Unreadable,  // there, but reading failed (I/O, permissions, descriptors): never replaced,
               // it may hold everything the user had
  Folder,      // nothing we could replace
};

struct LoadResult {
  json document;  // null unless the file was read
  FileState state = FileState::Missing;
  std::filesystem::path target;  // the file itself, links followed
  std::string reason;            // for Unreadable and Folder, after the path in a sentence
};

void ReportParseError(const std::string& description) {
  CrashReporter::Instance().CaptureMessageEvent(
      CrashLevel::Error, "json", "Error parsing JSON file",
      json{{"type", "nlohmann::json::parse_error"}, {"value", description}});
}

// A settings.json that is a link (dotfile managers make them) is read and written where it
// points, so the link stays. Nothing when the links go round in a loop.
std::optional<std::filesystem::path> FollowLinks(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

LoadResult LoadUnlocked(bool reportParseError = true) {
  LoadResult result;
  const auto path = GetSettingsPath();
  const auto target = FollowLinks(path);
  if (!target) {
    result.state = FileState::Unreadable;
    result.target = path;
    result.reason = "could not be read (a loop of links)";
    DebugLogF("Settings file {} {}\n", PathToUtf8(path), result.reason);
    return result;
  }
  result.target = *target;
  const platform::FileContents file = platform::ReadRegularFile(*target, kMaxSettingsBytes);
  if (!file.bytes) {
    std::error_code error;
    switch (file.error) {
      case platform::ReadError::Missing:
        return result;
      case platform::ReadError::NotRegular:
        if (std::filesystem::is_directory(*target, error)) {
          result.state = FileState::Folder;
          result.reason = "is a folder";
        } else if (*target != path) {
          // Only what sits in our own folder is moved out of the way.
          result.state = FileState::Unreadable;
          result.reason = "names something that is not a regular file";
        } else {
          result.state = FileState::KeepAside;
          result.reason = "is not a regular file";
        }
        break;
      case platform::ReadError::TooBig:
        result.state = FileState::KeepAside;
        result.reason = "is too big";
        break;
      case platform::ReadError::Failed:
      case platform::ReadError::None:
        result.state = FileState::Unreadable;
        result.reason = fmt::format("could not be read ({})", std::system_category().message(file.code));
        break;
    }
    DebugLogF("Settings file {} {}\n", PathToUtf8(*target), result.reason);
    return result;
  }
  ParsedJson parsed = ParseSettingsText(*file.bytes);
  if (!parsed.ok()) {
    // The caller gets what was read before the error, so those members survive the next
    // save; the file itself is kept aside by that save.
    if (reportParseError) ReportParseError(parsed.error);
    result.state = FileState::KeepAside;
  } else {
    result.state = parsed.value.is_object() ? FileState::Usable : FileState::KeepAside;
  }
  result.document = std::move(parsed.value);
  return result;
}

// Keeps the file that could not be used under a name beside the settings, before anything
// replaces it: a second link to it where the file system allows, else a copy. Names sort by
// age: the UTC time, and a rising number after it for more than one in a second. The kept
// name, or nothing when it could not be kept.
std::string KeptPrefix() { return GetSettingsPath().filename().string() + ".unreadable-"; }

// The names of the files kept so far, oldest first (the names sort by age).
std::vector<std::string> KeptNames(std::error_code& error) {
  const std::string prefix = KeptPrefix();
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(GetSettingsPath().parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::filesystem::path> KeepUnreadableFile(const std::filesystem::path& target) {
  const auto folder = GetSettingsPath().parent_path();
  std::string stamp = UtcTimestamp();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });

  std::error_code error;
  const std::vector<std::string> keptNames = KeptNames(error);
  if (error) {
    DebugLogF("Couldn't keep the unreadable settings file: {}\n", error.message());
    return std::nullopt;
  }
  std::string name = KeptPrefix() + stamp;
  if (!keptNames.empty() && keptNames.back().starts_with(name)) {
    const std::string& last = keptNames.back();
    const int n = last.size() > name.size() ? std::atoi(last.c_str() + name.size() + 1) : 0;
    name = fmt::format("{}.{:03}", name, n + 1);
  }

  const auto kept = folder / name;
  // The old file keeps its own name until the new one replaces it: there is never a moment
  // without a settings file.
  std::filesystem::create_hard_link(target, kept, error);
  std::error_code typeError;
  if (error && std::filesystem::is_regular_file(target, typeError)) {
    error.clear();
    if (!std::filesystem::copy_file(target, kept, error) || error) {
      std::error_code ignored;
      std::filesystem::remove(kept, ignored);  // never leave half a copy
      if (!error) error = std::make_error_code(std::errc::io_error);
    }
  }
  if (error) {
    DebugLogF("Couldn't keep the unreadable settings file: {}\n", error.message());
    return std::nullopt;
  }
  return kept;
}

// Only the newest few kept files stay.
void RemoveOldKeptFiles() {
  std::error_code error;
  const std::vector<std::string> kept = KeptNames(error);
  const auto folder = GetSettingsPath().parent_path();
  for (std::size_t i = 0; i + kKeptUnreadableSettings < kept.size(); ++i) std::filesystem::remove(folder / kept[i], error);
}

// Saves over what `current` found at the settings path. The failure's text for the user
// when nothing was saved.
std::optional<std::string> SaveUnlocked(const json& document, const LoadResult& current) {
  const auto fail = [&current](const std::string& reason) {
    DebugLogF("Settings not saved: {} {}\n", PathToUtf8(current.target), reason);
    return std::optional<std::string>(fmt::format("{} {}", PathToUtf8(current.target), reason));
  };
  if (current.state == FileState::Unreadable || current.state == FileState::Folder) return fail(current.reason);
  const std::string text = SerializeSettings(document);
  if (text.size() > kMaxSettingsBytes) {
    // Never write what the next start could not read back.
    return fail(fmt::format("would be {} bytes, more than {}", text.size(), kMaxSettingsBytes));
  }
  std::optional<std::filesystem::path> kept;
  if (current.state == FileState::KeepAside) {
    kept = KeepUnreadableFile(current.target);
    if (!kept) return fail("could not be kept aside before replacing it");
  }
  if (!platform::WriteFileAtomically(current.target, text, platform::FileMode::Text)) {
    std::error_code error;
    if (kept) std::filesystem::remove(*kept, error);  // the old file is still in its place
    return fail("could not be written");
  }
  if (kept) {
    DebugLogF("Kept the unreadable settings file as {}\n", PathToUtf8(*kept));
    RemoveOldKeptFiles();
  }
  return std::nullopt;
}

// The user hears of the first lost change of the run; every one is logged. Called outside
// settingsMutex: the handler reaches the user interface.
bool Saved(const std::optional<std::string>& failure) {
  if (!failure) return true;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(handlerMutex);
    if (userTold || !saveFailedHandler) return false;
    userTold = true;
    handler = saveFailedHandler;
  }
  handler(fmt::format("Couldn't save the settings: {}.\n\nChanges made now are lost when the program ends.",
                      *failure));
  return false;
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

ParsedJson ParseSettingsText(std::string_view text) {
  // Text after the first complete value is ignored; the lexer skips a byte-order mark.
  return ParseOutsideJsonLenient(text, TrailingText::Ignore);
}

json LoadSettings() {
  std::lock_guard lock(settingsMutex);
  return LoadUnlocked().document;
}

std::optional<json> TryLoadSettings() {
  std::lock_guard lock(settingsMutex);
  LoadResult loaded = LoadUnlocked();
  if (loaded.state == FileState::Unreadable || loaded.state == FileState::Folder) return std::nullopt;
  return std::move(loaded.document);
}

bool SaveSettings(const json& document) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(settingsMutex);
    // What stands there now decides, read again: an earlier read may have failed for a
    // moment, or the file may have been mended by hand since.
    failure = SaveUnlocked(document, LoadUnlocked(false));
  }
  return Saved(failure);
}

bool UpdateSettings(const std::function<void(json& document)>& change) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(settingsMutex);
    LoadResult current = LoadUnlocked();
    if (current.state == FileState::Unreadable || current.state == FileState::Folder) {
      // A change on top of nothing would replace everything the unread file holds.
      failure = SaveUnlocked(json(), current);
    } else {
      // What was read before a parse error is kept; anything else that is no object is not.
      json document = std::move(current.document);
      if (!document.is_object()) document = json::object();
      change(document);
      failure = SaveUnlocked(document, current);
    }
  }
  return Saved(failure);
}

void SetSettingsSaveFailedHandler(std::function<void(const std::string& message)> handler) {
  std::lock_guard lock(handlerMutex);
  saveFailedHandler = std::move(handler);
  userTold = false;
}

void RemoveStaleSettingsFiles() {
  std::lock_guard lock(settingsMutex);
  const auto path = GetSettingsPath();
  platform::RemoveStaleTemporaryFiles(path);
  // A save through a link writes its temporary file beside the link's target.
  if (const auto target = FollowLinks(path); target && *target != path) platform::RemoveStaleTemporaryFiles(*target);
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

std::optional<std::string> CheckStorableConfig(const json& value) {
  // The value sits two levels down in the file ("configs", then its path), and the whole
  // file must stay within the depth the next start reads.
  constexpr int kMaxDepth = kMaxJsonDepth - 2;
  if (JsonDepth(value, kMaxDepth) > kMaxDepth) {
    return fmt::format("nested deeper than {} levels", kMaxDepth);
  }
  if (const std::size_t size = CompactJson(value).size(); size > kMaxStoredConfigBytes) {
    return fmt::format("{} bytes, more than {}", size, kMaxStoredConfigBytes);
  }
  // Indentation grows with depth on every line, so a compact value can still swell.
  if (const std::size_t size = SerializeSettings(value).size(); size > kMaxStoredConfigFileBytes) {
    return fmt::format("{} bytes indented, more than {}", size, kMaxStoredConfigFileBytes);
  }
  return std::nullopt;
}

bool SetWallpaperConfig(std::string_view path, const json& value) {
  if (const auto reason = CheckStorableConfig(value)) {
    DebugLogF("Configuration not stored: {}\n", *reason);
    return false;
  }
  return UpdateSettings([&](json& document) {
    json& configs = document[settings_keys::kConfigs];
    if (!configs.is_object()) configs = json::object();
    configs[std::string(path)] = value;
  });
}

}  // namespace quor
