#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Larger files are not copied (a sparse file of a few GB would take that much disk).
inline constexpr std::uint64_t kMaxOwnWallpaperBytes = std::uint64_t{4} << 30;

// How adding a file goes: asked between chunks of its copy (false cancels it), told how far
// the copy is, and which choice of the user it serves.
struct AddControl {
  std::function<bool()> keepGoing;
  std::function<void(std::uint64_t copied, std::uint64_t total)> progress;
  std::uint64_t choice = 0;  // Wallpaper::NoteChoice; 0: shown whatever was chosen meanwhile
};

// Makes the package for a picture or video (`type` from MediaTypeOf) and gives its file. A
// file already added under the same name with the same contents gives that package again.
OwnWallpaperResult AddOwnWallpaper(const std::filesystem::path& source, WallpaperType type,
                                   const AddControl& control = {});

// Removes packages a copy left half made (the program was killed while copying). At start,
// once this process owns the data folder.
void RemoveInterruptedOwnWallpapers();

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
  // Cancelled (the program ends) or overtaken by a later choice: nothing for a message box.
  bool quiet = false;
};

// Applies a wallpaper of the menu and tells whether it shows. With a `choice`, only while no
// later choice was made.
OpenResult ShowWallpaper(Wallpaper& wallpaper, const WallpaperInfo& info, std::uint64_t choice = 0);

// Shows the wallpaper `step` places after (1) or before (-1) the active one in the menu's
// order, passing over those that cannot be shown (at most one round of the list). `subject`
// names the wallpaper the result is about.
OpenResult ShowNeighbourInMenu(Wallpaper& wallpaper, int step, std::string& subject);

// Shows `file`: a wallpaper of the library (local data files, packages, own wallpapers,
// development builds) with that file, else a picture or video made an own wallpaper first.
// `file` is absolute.
OpenResult OpenWallpaperFile(Wallpaper& wallpaper, const std::filesystem::path& file,
                             const AddControl& control = {});

// The one thread that opens files handed over by the tray and the command line: copying a
// video of several GB (or reading a hung mount) must hold neither the UI thread nor a
// connection that the end of the program waits for. Each request is a choice of the user:
// a later one (or any later wallpaper choice) cancels the copy of an earlier one. Owned by
// the program, stopped before the controller stops.
class OwnWallpaperWorker {
 public:
  using Done = std::function<void(const OpenResult&)>;
  // `notify` tells the user that a large file is being copied (called on the worker).
  OwnWallpaperWorker(Wallpaper& wallpaper, std::function<void(const std::string& text)> notify);
  ~OwnWallpaperWorker();
  OwnWallpaperWorker(const OwnWallpaperWorker&) = delete;
  OwnWallpaperWorker& operator=(const OwnWallpaperWorker&) = delete;

  // Shows `file` (OpenWallpaperFile) on the worker; `done` gets the result there, exactly
  // once (also when Stop cancels it). False, without calling `done`, after Stop.
  bool Open(const std::filesystem::path& file, Done done);

  // Cancels what is being copied and what waits, refuses later requests, joins the worker.
  void Stop();

 private:
  struct Job {
    std::filesystem::path file;
    std::uint64_t choice = 0;
    Done done;
  };
  void Run(std::stop_token stop);

  Wallpaper& wallpaper_;
  std::function<void(const std::string&)> notify_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;  // under mutex_
  bool stopped_ = false;  // under mutex_
  std::jthread thread_;
};

// Before the program starts for "--set": why `file` cannot be a wallpaper (missing, not a
// regular file, neither a picture nor a video the media code shows, nor a game file or one
// of the library's files); nothing when it may be.
std::optional<std::string> CheckFileBeforeStart(const std::filesystem::path& file);

// The message box text for a failed OpenWallpaperFile: what went wrong, then the file on a
// line of its own.
std::string OpenFailureMessage(const OpenResult& result, const std::filesystem::path& file);

}  // namespace quor
