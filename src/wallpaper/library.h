#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wallpaper/wallpaper_info.h"

// Where wallpapers come from: installed packages (a folder per package with a
// "manifest.json"), bare ".win" data files beside the program, and the IDE's test builds.
namespace quor {

// The record of one variant of a package, or nothing when the manifest cannot give one: it
// is not a regular file of at most 1 MiB, does not parse, lacks a member, or names a file
// that lies outside its folder (through "..", a link, or a control character in the name).
std::optional<WallpaperInfo> ReadManifest(const std::filesystem::path& manifest, bool light,
                                          const std::filesystem::path& currentPath);

// A bare engine data file: only the extension ".win" is accepted.
std::optional<WallpaperInfo> ReadDataFile(const std::filesystem::path& file,
                                          const std::filesystem::path& currentPath);

// ".win" files in the program's own folder.
std::vector<WallpaperInfo> ListLocalDataFiles(const std::filesystem::path& currentPath);

// The IDE's temporary builds ("tessaryPath", or every "*TessaryStudio*/TYS2TEMP" folder in
// the local data folder), each with the newest runner of its IDE.
std::vector<WallpaperInfo> ListDevelopmentBuilds(const std::filesystem::path& currentPath);
std::vector<WallpaperInfo> ScanBuildFolder(const std::filesystem::path& folder,
                                           const std::filesystem::path& currentPath);
std::filesystem::path FindNewestRunner(std::string_view ideFolderName);

// The numbers of a runtime folder name such as "runtime-1.10.0.2".
std::vector<std::int32_t> ParseRuntimeVersion(const std::filesystem::path& folder);

// The packages folder: "wallpaperPath" when set, else the sibling application's extensions
// folder. Empty when there is none.
std::filesystem::path PackagesFolder();

// The user's own wallpapers (pictures and videos added from a file), packages of the same
// layout in "Own wallpapers" of the data folder.
std::filesystem::path OwnWallpapersFolder();

// The sample wallpapers an installed program brings: <prefix>/share/quor-live-wallpaper/packages
// for a program in <prefix>/bin, found from the executable's own place, so any install prefix
// works (beside a build folder's program there is none).
std::filesystem::path InstalledSamplesFolder();

// Every folder the library is made of: the packages folder, the own wallpapers, then the
// installed samples (unless "wallpaperPath" already names them).
std::vector<std::filesystem::path> LibraryFolders();

// The installed packages, kept up to date incrementally. Not thread-safe: the controller
// serialises every use with its own routines.
class WallpaperLibrary {
 public:
  using PackageIndex = std::map<std::string, std::vector<WallpaperInfo>>;

  // Re-reads the manifests that changed since they were last read, drops removed packages,
  // refreshes the current flags and re-sorts the list when anything changed. A package that
  // cannot be read (a file-system error) keeps what it had; a bad one gives no record; the
  // others are listed either way.
  void ScanPackages(const std::filesystem::path& currentPath);

  // Every package's records, sorted by name (UTF-16 order).
  const std::vector<WallpaperInfo>& Library() const { return library_; }
  const PackageIndex& Index() const { return index_; }

  // The first record of the library with the same name and the other light flag.
  std::optional<WallpaperInfo> FindOtherVariant(const WallpaperInfo& info) const;

  // How many manifest variants have been read so far (the scan's cost, for tests and
  // benchmarks); each manifest is parsed once for both.
  std::size_t ManifestsRead() const { return manifestsRead_; }

 private:
  struct Stamp {
    std::filesystem::path manifest;
    std::filesystem::file_time_type writeTime;
  };

  PackageIndex index_;
  std::vector<WallpaperInfo> library_;
  std::optional<std::filesystem::file_time_type> lastScan_;  // none: every manifest is read
  std::map<std::string, Stamp> stamps_;  // what each package's records were read from
  std::size_t manifestsRead_ = 0;
};

}  // namespace quor
