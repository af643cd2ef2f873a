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

// How the file on disk must be kept before the next save replaces it; under settingsMutex.
enum class KeepAside { Nothing, Copy, Move };
KeepAside pendingKeepAside = KeepAside::Nothing;

void ReportParseError(const std::string& description) {
  CrashReporter::Instance().CaptureMessageEvent(
      CrashLevel::Error, "json", "Error parsing JSON file",
      json{{"type", "nlohmann::json::parse_error"}, {"value", description}});
}

json LoadUnlocked() {
  const auto path = GetSettingsPath();
  const platform::FileContents file = platform::ReadRegularFile(path, kMaxSettingsBytes);
  if (!file.bytes) {
    switch (file.error) {
      case platform::ReadError::Missing:
        break;
      case platform::ReadError::NotRegular:
        // A folder or a FIFO in its place is nothing we wrote: saves fail and leave it be.
        DebugLogF("Settings file {} is not a regular file\n", PathToUtf8(path));
        break;
      case platform::ReadError::TooBig:
      case platform::ReadError::Failed:
      case platform::ReadError::None:
        DebugLogF("Settings file {} {}\n", PathToUtf8(path), platform::DescribeReadError(file.error));
        pendingKeepAside = KeepAside::Move;
        break;
    }
    return nullptr;
  }
  ParsedJson parsed = ParseSettingsText(*file.bytes);
  if (!parsed.ok()) {
    // The caller gets what was read before the error, so those members survive the next
    // save; the file itself is kept aside by that save.
    ReportParseError(parsed.error);
    if (pendingKeepAside == KeepAside::Nothing) pendingKeepAside = KeepAside::Copy;
  }
  return std::move(parsed.value);
}

// Keeps the file that could not be read beside the new one, and only the newest few. Names
// sort by age: the UTC time, and a rising number after it for more than one in a second.
void KeepUnreadableFile(KeepAside how) {
  const auto path = GetSettingsPath();
  const auto folder = path.parent_path();
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::string stamp = UtcTimestamp();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });

  std::vector<std::string> keptNames;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) keptNames.push_back(name);
  }
  std::sort(keptNames.begin(), keptNames.end());
  std::string name = prefix + stamp;
  if (!keptNames.empty() && keptNames.back().starts_with(name)) {
    const std::string& last = keptNames.back();
    const int n = last.size() > name.size() ? std::atoi(last.c_str() + name.size() + 1) : 0;
    name = fmt::format("{}.{:03}", name, n + 1);
  }

  const auto kept = folder / name;
  if (how == KeepAside::Copy) {
    std::filesystem::copy_file(path, kept, error);
  } else {
    std::filesystem::rename(path, kept, error);
  }
  if (error) {
    DebugLogF("Couldn't keep the unreadable settings file: {}\n", error.message());
    return;
  }
  DebugLogF("Kept the unreadable settings file as {}\n", PathToUtf8(kept));
  keptNames.push_back(name);
  for (std::size_t i = 0; i + kKeptUnreadableSettings < keptNames.size(); ++i) {
    std::filesystem::remove(folder / keptNames[i], error);
  }
}

bool SaveUnlocked(const json& document) {
  const std::string text = SerializeSettings(document);
  if (text.size() > kMaxSettingsBytes) {
    // Never write what the next start could not read back.
    DebugLogF("Settings not saved: {} bytes is more than {}\n", text.size(), kMaxSettingsBytes);
    return false;
  }
  if (pendingKeepAside != KeepAside::Nothing) {
    KeepUnreadableFile(pendingKeepAside);
    pendingKeepAside = KeepAside::Nothing;
  }
  return platform::WriteFileAtomically(GetSettingsPath(), text, platform::FileMode::Text);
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

void RemoveStaleSettingsFiles() {
  std::lock_guard lock(settingsMutex);
  platform::RemoveStaleTemporaryFiles(GetSettingsPath());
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
