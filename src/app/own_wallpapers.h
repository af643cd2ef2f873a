#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wallpaper/wallpaper_info.h"

// The user's own wallpapers: a picture or video chosen in the tray's file dialog or given to
// "--set" becomes a package in "Own wallpapers" of the data folder (the layout every package
// has, one image or video layer, named after the file), which the library lists with the
// others. The file is copied into it, so the wallpaper stays when the original is moved,
// changed or deleted, and the library's rule that a package shows only its own files holds.
namespace quor {

class Wallpaper;

// The picture and video file patterns offered in the file dialog ("*.png", ...).
std::vector<std::string> OwnWallpaperFilePatterns();

// Image or Video when the media code can show the file (a picture within the picture
// bounds, or a video whose first frame decodes); nothing otherwise.
std::optional<WallpaperType> MediaTypeOf(const std::filesystem::path& file);

// Whether `file` belongs to one of the user's own wallpapers.
bool IsOwnWallpaper(const std::filesystem::path& file);

struct OwnWallpaperResult {
  std::optional<std::filesystem::path> file;  // the package's copy of the picture or video
  std::string error;                          // why not, a short phrase
};

// Makes the package for a picture or video (`type` from MediaTypeOf) and gives its file. A
// file already added under the same name with the same contents gives that package again.
OwnWallpaperResult AddOwnWallpaper(const std::filesystem::path& source, WallpaperType type);

// Deletes the own wallpaper package that holds `file`. False (and `error`) when `file` is not
// an own wallpaper's or the package could not be removed.
bool RemoveOwnWallpaper(const std::filesystem::path& file, std::string& error);

struct OpenResult {
  bool ok = false;
  std::string error;  // a short phrase naming the problem, without the file
  // The user has already been shown a message box about it (the media code names the file
  // it could not show).
  bool told = false;
  // Applied, or waiting for its runner's download (live wallpapers).
  std::optional<WallpaperInfo> wallpaper;
};

// Applies a wallpaper of the menu and tells whether it shows.
OpenResult ShowWallpaper(Wallpaper& wallpaper, const WallpaperInfo& info);

// Shows `file`: a wallpaper of the library (local data files, packages, own wallpapers,
// development builds) with that file, else a picture or video made an own wallpaper first.
// `file` is absolute.
OpenResult OpenWallpaperFile(Wallpaper& wallpaper, const std::filesystem::path& file);

// Before the program starts for "--set": why `file` cannot be a wallpaper (missing, not a
// regular file, neither a picture nor a video the media code shows, nor a game file or one
// of the library's files); nothing when it may be.
std::optional<std::string> CheckFileBeforeStart(const std::filesystem::path& file);

// The message box text for a failed OpenWallpaperFile: what went wrong, then the file on a
// line of its own.
std::string OpenFailureMessage(const OpenResult& result, const std::filesystem::path& file);

}  // namespace quor
