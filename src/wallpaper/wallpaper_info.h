#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quor {

enum class WallpaperType : std::uint32_t { Live = 0, Image = 1, Video = 2 };

// One runnable wallpaper variant. A value: copied into lists, menus and the controller.
struct WallpaperInfo {
  std::string name;             // display name (UTF-8)
  std::filesystem::path path;   // the file shown or run
  std::string id;               // the package's wallpaper id; empty for bare files
  std::string version;          // the package's version; may be empty
  WallpaperType type = WallpaperType::Live;
  bool light = false;           // the "light" variant of a package
  std::string runnerVersion;    // live packages: the runner version asked for
  std::string runnerDownloadUrl;  // live packages: where that runner is published
  std::filesystem::path runnerPath;  // development builds: the IDE runner found for them
  bool current = false;         // this is the wallpaper applied now
};

// Paths compare exactly, character by character: the same wallpaper has the same path.
inline bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

inline bool SameWallpaper(const WallpaperInfo& a, const WallpaperInfo& b) {
  return SamePath(a.path, b.path);
}

}  // namespace quor
