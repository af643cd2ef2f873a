#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/own_wallpapers.h"

namespace quor {

class Wallpaper;

// What the running instance does for the command line's requests ("open_wallpaper",
// "clear_wallpaper", "next_wallpaper", "previous_wallpaper", "quit"): the value of the
// "command_result" each is answered with. Runs on a connection thread.
class RemoteCommands {
 public:
  // `quit` ends the program the way "Exit" does; it is called on the connection thread, so
  // it hands the work to the UI thread and returns at once.
  // With a `worker`, files are opened (and copied) there while this thread waits for the
  // answer; without one, here.
  RemoteCommands(Wallpaper& wallpaper, std::function<void()> quit, OwnWallpaperWorker* worker = nullptr)
      : wallpaper_(wallpaper), quit_(std::move(quit)), worker_(worker) {}

  nlohmann::json Handle(std::string_view type, const nlohmann::json& value);

 private:
  OpenResult Open(const std::filesystem::path& file);

  Wallpaper& wallpaper_;
  std::function<void()> quit_;
  OwnWallpaperWorker* worker_;
};

}  // namespace quor
