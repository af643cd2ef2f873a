#include "wallpaper/library.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/product.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/system.h"
#include "settings/settings.h"

namespace quor {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Largest manifest read. Real ones are a few kilobytes; a bound keeps a hostile one (a name
// of hundreds of megabytes) from costing that much memory twice over.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Member lookup as manifests are read: the member's string, "" when absent; a present
// member of another type, or a value that is not an object, is an error (throws).
std::string Member(const json& object, const char* key) {
  return object.value(key, std::string());
}

json::json_pointer Pointer(const std::string& text) { return json::json_pointer(text); }

std::string VariantWord(bool light) { return light ? "light" : "dark"; }

// A NUL would end the name where the system reads it, after we checked all of it; other
// control characters have no business in a file name of a package.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Whether `path` is `folder` or lies below it; both already resolved.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

// A path a manifest names, resolved inside the package's folder (`realFolder` is that
// folder with every link resolved). Nothing when it is absolute, climbs out, or leads out
// through a link: a package may only show its own files.
std::optional<fs::path> ResolveInside(const fs::path& folder, const fs::path& realFolder,
                                      const std::string& relativeUtf8) {
  if (HasControlCharacter(relativeUtf8)) return std::nullopt;
  const fs::path relative = PathFromUtf8(relativeUtf8);
  if (relative.empty()) return folder;
  if (relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  const fs::path normal = relative.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;

  // Links on the way must lead inside, dangling ones too: their target may appear later.
  std::error_code error;
  bool linked = false;
  fs::path walk = folder;
  for (const auto& part : relative) {
    walk /= part;
    const auto status = fs::symlink_status(walk, error);
    if (status.type() == fs::file_type::not_found) break;  // nothing further exists yet
    if (error) return std::nullopt;
    if (fs::is_symlink(status)) {
      linked = true;
      const fs::path target = fs::canonical(walk, error);
      if (error || !IsWithin(target, realFolder)) return std::nullopt;
    }
  }
  // Without links the lexical check above is the whole story; with them, ".." after a
  // link climbs from where the link leads.
  if (linked) {
    const fs::path real = fs::weakly_canonical(folder / relative, error);
    if (error || !IsWithin(real, realFolder)) return std::nullopt;
  }
  return folder / relative;
}

// The engine's data file path uses "/" in manifests; make it this platform's separator.
std::string WithPlatformSeparators(std::string text) {
  std::replace(text.begin(), text.end(), '/', static_cast<char>(fs::path::preferred_separator));
  return text;
}

// The parsed manifest; nothing when it is not a regular file within the bound or does not
// parse. Never waits: a FIFO in its place is refused, not opened for reading.
std::optional<json> LoadManifest(const fs::path& manifest) {
  const platform::FileContents file = platform::ReadRegularFile(manifest, kMaxManifestBytes);
  if (!file.bytes) {
    if (file.error != platform::ReadError::Missing) {
      DebugLogF("Skipping manifest {}: {}\n", PathToUtf8(manifest), platform::DescribeReadError(file.error));
    }
    return std::nullopt;
  }
  ParsedJson parsed = ParseOutsideJson(*file.bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed.value);
}

// The manifest's folder with every link resolved: what the files it names must lie in.
std::optional<fs::path> RealFolderOf(const fs::path& manifest) {
  std::error_code error;
  fs::path real = fs::canonical(manifest.parent_path(), error);
  if (error) return std::nullopt;
  return real;
}

std::optional<WallpaperInfo> RecordFromManifest(const json& root, const fs::path& manifest,
                                                const fs::path& realFolder, bool light,
                                                const fs::path& currentPath) {
  const std::string variant = VariantWord(light);
  std::string type = "unknown";
  try {
    const json& value = root.at(Pointer("/mod/payload/wallpaper/0/" + variant + "/groups/0/layers/0/type"));
    if (value.is_string()) type = value.get<std::string>();
  } catch (const json::exception&) {
  }

  const fs::path folder = manifest.parent_path();
  WallpaperInfo info;
  std::string relative;
  try {
    if (type == "live" || type == "image" || type == "video") {
      const json& wallpaper = root.at(Pointer("/mod/payload/wallpaper/0"));
      const json& layer = wallpaper.at(Pointer("/" + variant + "/groups/0/layers/0"));
      info.id = Member(wallpaper, "id");
      info.name = Member(wallpaper, "name");
      if (type == "live") {
        info.type = WallpaperType::Live;
        relative = WithPlatformSeparators(Member(layer, "unx"));
        const json& runner = layer.at(Pointer("/runner"));
        info.runnerVersion = Member(runner, "version");
        const json& urls = runner.at(Pointer("/download_url"));
        info.runnerDownloadUrl = Member(urls, std::string(platform::RunnerDownloadUrlKey()).c_str());
      } else {
        info.type = type == "image" ? WallpaperType::Image : WallpaperType::Video;
        relative = Member(layer, "resource");
      }
    } else {
      // The older layout: one object per variant, no id and no runner.
      const json& payload = root.at(Pointer("/mod/payload/wallpaper/" + variant));
      relative = Member(payload, "image");
      info.type = payload.contains("first_frame") ? WallpaperType::Video : WallpaperType::Image;
      info.name = Member(root, "name");
    }
    info.version = Member(root, "version");
  } catch (const json::exception&) {
    return std::nullopt;
  }

  const auto path = ResolveInside(folder, realFolder, relative);
  if (!path) {
    DebugLogF("Skipping manifest {}: its file lies outside the package\n", PathToUtf8(manifest));
    return std::nullopt;
  }
  info.path = *path;
  info.light = light;
  info.current = SamePath(info.path, currentPath);
  return info;
}

// The last version folder of a package, in name order (the order the system lists them
// on Windows); empty when it has none.
fs::path LastVersionFolder(const fs::path& package, std::error_code& error) {
  fs::path last;
  for (fs::directory_iterator it(package, error), end; !error && it != end; it.increment(error)) {
    std::error_code statusError;
    if (!it->is_directory(statusError)) continue;
    if (last.empty() || last.filename().native() < it->path().filename().native()) last = it->path();
  }
  return last;
}

bool HasExtension(const fs::path& path, std::string_view extension) {
  return path.extension().native() == fs::path(extension).native();
}

}  // namespace

std::optional<WallpaperInfo> ReadManifest(const fs::path& manifest, bool light,
                                          const fs::path& currentPath) {
  const auto root = LoadManifest(manifest);
  const auto realFolder = RealFolderOf(manifest);
  if (!root || !realFolder) return std::nullopt;
  return RecordFromManifest(*root, manifest, *realFolder, light, currentPath);
}

std::optional<WallpaperInfo> ReadDataFile(const fs::path& file, const fs::path& currentPath) {
  if (!HasExtension(file, ".win")) return std::nullopt;
  WallpaperInfo info;
  info.name = PathToUtf8(file.stem());
  info.path = file;
  info.type = WallpaperType::Live;
  info.current = SamePath(file, currentPath);
  return info;
}

std::vector<WallpaperInfo> ListLocalDataFiles(const fs::path& currentPath) {
  std::vector<WallpaperInfo> result;
  const fs::path folder = platform::GetExecutablePath().parent_path();
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code statusError;
    if (it->is_directory(statusError) || !HasExtension(it->path(), ".win")) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (auto info = ReadDataFile(file, currentPath)) result.push_back(std::move(*info));
  }
  return result;
}

std::vector<std::int32_t> ParseRuntimeVersion(const fs::path& folder) {
  // The folder's own name: a dash in a parent folder must not decide the version.
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  const std::string text = name.string();
  const auto dash = text.rfind('-');
  std::istringstream parts(dash == std::string::npos ? text : text.substr(dash + 1));

  std::vector<std::int32_t> numbers;
  std::string part;
  while (std::getline(parts, part, '.')) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(part.c_str(), &end, 10);
    if (end == part.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      DebugLog("Invalid Tessary runtime version name.\n");
      continue;
    }
    numbers.push_back(static_cast<std::int32_t>(value));
  }
  return numbers;
}

fs::path FindNewestRunner(std::string_view ideFolderName) {
  const auto common = platform::GetKnownFolder(platform::KnownFolder::CommonAppData);
  const fs::path runtimes =
      common.value_or(fs::path()) / PathFromUtf8(ideFolderName) / "Cache" / "runtimes";

  std::vector<std::pair<std::vector<std::int32_t>, fs::path>> candidates;
  std::error_code error;
  for (fs::directory_iterator it(runtimes, error), end; !error && it != end; it.increment(error)) {
    std::error_code statusError;
    if (it->is_directory(statusError)) candidates.emplace_back(ParseRuntimeVersion(it->path()), it->path());
  }
  // Newest first; numbers compare as numbers, a prefix is the smaller.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [version, folder] : candidates) {
    const fs::path runner = folder / platform::RuntimeRunnerRelativePath();
    std::error_code existsError;
    if (fs::exists(runner, existsError)) return runner;
  }
  return {};
}

std::vector<WallpaperInfo> ScanBuildFolder(const fs::path& folderIn, const fs::path& currentPath) {
  // "…/TYS2TEMP/" names the same folder as "…/TYS2TEMP".
  fs::path folder = folderIn;
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();

  struct Found {
    fs::path path;
    fs::file_time_type writeTime;
  };
  std::map<std::string, Found> builds;  // by file name, extension included
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code statusError;
    if (!it->is_regular_file(statusError)) continue;
    const fs::path& path = it->path();
    if (!HasExtension(path, ".win") && !HasExtension(path, ".unx")) continue;
    const auto writeTime = it->last_write_time(statusError);
    if (statusError) continue;
    const std::string key = PathToUtf8(path.filename());
    const auto known = builds.find(key);
    if (known == builds.end()) {
      builds.emplace(key, Found{path, writeTime});
    } else if (writeTime > known->second.writeTime) {
      known->second = Found{path, writeTime};
    }
  }

  const fs::path runner = FindNewestRunner(PathToUtf8(folder.parent_path().filename()));
  std::vector<WallpaperInfo> result;
  for (const auto& [key, found] : builds) {
    std::cout << "Filename: " << key << ", Path: " << found.path << "\n";
    WallpaperInfo info;
    info.name = PathToUtf8(found.path.stem());
    info.path = found.path;
    info.type = WallpaperType::Live;
    info.runnerPath = runner;
    info.current = SamePath(found.path, currentPath);
    result.push_back(std::move(info));
  }
  std::cout.flush();
  return result;
}

std::vector<WallpaperInfo> ListDevelopmentBuilds(const fs::path& currentPath) {
  const std::string override = GetTessaryPathSetting();
  if (!override.empty()) return ScanBuildFolder(PathFromUtf8(override), currentPath);

  std::vector<WallpaperInfo> result;
  const auto local = platform::GetKnownFolder(platform::KnownFolder::LocalAppData);
  if (!local) return result;
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(*local, error), end; !error && it != end; it.increment(error)) {
    std::error_code statusError;
    if (!it->is_directory(statusError)) continue;
    if (PathToUtf8(it->path().filename()).find("TessaryStudio") == std::string::npos) continue;
    const fs::path temp = it->path() / "TYS2TEMP";
    if (fs::is_directory(temp, statusError)) folders.push_back(temp);
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    auto builds = ScanBuildFolder(folder, currentPath);
    result.insert(result.end(), std::make_move_iterator(builds.begin()),
                  std::make_move_iterator(builds.end()));
  }
  return result;
}

fs::path PackagesFolder() {
  const std::string override = GetWallpaperPathSetting();
  if (!override.empty()) return PathFromUtf8(override);
  const auto roaming = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  if (!roaming) return {};
  return *roaming / product::kVendorFolder / "Tarvane Quor Stable" / "Extensions";
}

fs::path OwnWallpapersFolder() { return GetAppDataFolder() / "Own wallpapers"; }

fs::path InstalledSamplesFolder() {
  return platform::GetExecutablePath().parent_path().parent_path() / "share" / "quor-live-wallpaper" /
         "packages";
}

std::vector<fs::path> LibraryFolders() {
  std::vector<fs::path> folders{PackagesFolder(), OwnWallpapersFolder()};
  const fs::path samples = InstalledSamplesFolder();
  std::error_code error;
  if (!fs::equivalent(folders.front(), samples, error)) folders.push_back(samples);
  return folders;
}

void WallpaperLibrary::ScanPackages(const fs::path& currentPath) {
  // First list what is on disk. An error listing a library folder leaves everything as it
  // was; an error inside one package leaves that package as it was, the others go on.
  struct Seen {
    std::string key;
    fs::path manifest;
    fs::file_time_type writeTime;
    bool unreadable = false;
  };
  const auto gone = [](const std::error_code& e) {
    return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
  };
  std::vector<Seen> seen;
  bool anyFolder = false;
  const auto scanStart = fs::file_time_type::clock::now();
  const std::vector<fs::path> folders = LibraryFolders();
  for (std::size_t index = 0; index < folders.size(); ++index) {
    const fs::path& folder = folders[index];
    std::error_code error;
    const bool exists = !folder.empty() && fs::is_directory(folder, error);
    if (error && !gone(error)) {
      DebugLogF("Couldn't read the packages folder: {}\n", error.message());
      return;  // not known to be gone: keep what we have
    }
    if (!exists) continue;
    anyFolder = true;
    // Keys of later folders carry the folder's name: no folder name holds a "/", so a
    // package of one folder never takes the place of another's.
    const std::string prefix = index == 0 ? std::string() : folder.filename().string() + "/";
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string key = prefix + it->path().filename().string();
      const auto unreadable = [&](const std::error_code& e) {
        DebugLogF("Couldn't read package {}: {}\n", key, e.message());
        seen.push_back({key, {}, {}, true});
      };
      std::error_code statusError;
      const bool isFolder = it->is_directory(statusError);
      if (statusError && !gone(statusError)) {
        unreadable(statusError);
        continue;
      }
      if (!isFolder) continue;
      const fs::path version = LastVersionFolder(it->path(), statusError);
      if (statusError) {
        if (!gone(statusError)) unreadable(statusError);
        continue;
      }
      if (version.empty()) continue;
      const fs::path manifest = version / "manifest.json";
      // One status call per package: a missing manifest shows as "no such file".
      const auto writeTime = fs::last_write_time(manifest, statusError);
      if (gone(statusError)) continue;
      if (statusError) {
        unreadable(statusError);
        continue;
      }
      seen.push_back({key, manifest, writeTime});
    }
    if (error) return;
  }
  if (!anyFolder) {
    index_.clear();
    library_.clear();
    stamps_.clear();
    return;
  }

  bool changed = false;
  std::set<std::string> unseen;
  for (const auto& [key, records] : index_) unseen.insert(key);
  std::set<std::string> present;

  for (const auto& package : seen) {
    unseen.erase(package.key);
    present.insert(package.key);
    // Read again when written since the last scan began, and also when the manifest is not
    // the one read last time (a new version folder, or a file put back with an older time).
    const auto stamp = stamps_.find(package.key);
    const bool stale = stamp == stamps_.end() || !SamePath(stamp->second.manifest, package.manifest) ||
                       stamp->second.writeTime != package.writeTime;
    if (!package.unreadable && (!lastScan_ || package.writeTime > *lastScan_ || stale)) {
      index_.erase(package.key);
      stamps_[package.key] = Stamp{package.manifest, package.writeTime};
      ++manifestsRead_;
      // Read and parsed once for both variants.
      const auto root = LoadManifest(package.manifest);
      const auto realFolder = root ? RealFolderOf(package.manifest) : std::nullopt;
      if (auto dark = realFolder ? RecordFromManifest(*root, package.manifest, *realFolder, false, currentPath)
                                 : std::nullopt) {
        std::vector<WallpaperInfo> records{std::move(*dark)};
        ++manifestsRead_;
        auto light = RecordFromManifest(*root, package.manifest, *realFolder, true, currentPath);
        if (light && !SamePath(light->path, records.front().path)) records.push_back(std::move(*light));
        index_[package.key] = std::move(records);
      }
      changed = true;
    }
    if (const auto entry = index_.find(package.key); entry != index_.end()) {
      for (auto& record : entry->second) {
        const bool current = SamePath(record.path, currentPath);
        if (record.current != current) {
          record.current = current;
          changed = true;
        }
      }
    }
  }

  for (const auto& key : unseen) {
    index_.erase(key);
    changed = true;
  }
  std::erase_if(stamps_, [&](const auto& entry) { return !present.contains(entry.first); });

  if (changed) {
    library_.clear();
    for (const auto& [key, records] : index_) library_.insert(library_.end(), records.begin(), records.end());
    std::stable_sort(library_.begin(), library_.end(),
                     [](const WallpaperInfo& a, const WallpaperInfo& b) { return Utf16Less(a.name, b.name); });
  }
  lastScan_ = scanStart;
}

std::optional<WallpaperInfo> WallpaperLibrary::FindOtherVariant(const WallpaperInfo& info) const {
  for (const auto& record : library_) {
    if (record.name == info.name && record.light != info.light) return record;
  }
  return std::nullopt;
}

}  // namespace quor
