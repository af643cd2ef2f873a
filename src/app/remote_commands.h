#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace quor {

class Wallpaper;

// What the running instance does for the command line's requests ("open_wallpaper",
// "clear_wallpaper", "next_wallpaper", "previous_wallpaper", "quit"): the value of the
// "command_result" each is answered with. Runs on a connection thread.
class RemoteCommands {
 public:
  // `quit` ends the program the way "Exit" does; it is called on the connection thread, so
  // it hands the work to the UI thread and returns at once.
  RemoteCommands(Wallpaper& wallpaper, std::function<void()> quit)
      : wallpaper_(wallpaper), quit_(std::move(quit)) {}

  nlohmann::json Handle(std::string_view type, const nlohmann::json& value);

 private:
  Wallpaper& wallpaper_;
  std::function<void()> quit_;
};

}  // namespace quor
