#include "app/remote_commands.h"

#include <algorithm>
#include <string>

#include "app/own_wallpapers.h"
#include "app/tray_menu.h"
#include "common/text.h"
#include "net/command_messages.h"
#include "wallpaper/wallpaper.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Paths come from another process: a NUL or control character would mean something else
// to the file system than what was checked.
bool PlainPathText(const std::string& text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

}  // namespace

json RemoteCommands::Handle(std::string_view type, const json& value) {
  namespace message = command_message;
  json result{{"ok", false}};
  const auto done = [&](const OpenResult& opened, const std::string& subject) {
    result["ok"] = opened.ok;
    if (!opened.ok) result["error"] = subject + ": " + opened.error;
  };

  if (type == message::kOpenWallpaper) {
    if (!value.is_string() || !PlainPathText(value.get_ref<const std::string&>())) {
      result["error"] = "the request names no file";
    } else {
      const std::string& text = value.get_ref<const std::string&>();
      const fs::path file = PathFromUtf8(text);
      if (!file.is_absolute()) {
        result["error"] = text + ": not an absolute path";
      } else {
        done(OpenWallpaperFile(wallpaper_, file), text);
      }
    }
  } else if (type == message::kClearWallpaper) {
    wallpaper_.Clear();
    result["ok"] = true;
  } else if (type == message::kNextWallpaper || type == message::kPreviousWallpaper) {
    const TrayMenu menu = BuildTrayMenu(ReadTrayMenuState(wallpaper_, false));
    const auto target = NeighbourInMenu(menu, type == message::kNextWallpaper ? 1 : -1);
    if (!target) {
      result["error"] = "there are no wallpapers to go through";
    } else {
      done(ShowWallpaper(wallpaper_, *target), target->name);
    }
  } else if (type == message::kQuit) {
    if (quit_) quit_();
    result["ok"] = static_cast<bool>(quit_);
    if (!quit_) result["error"] = "this instance cannot be ended from here";
  } else {
    result["error"] = "unknown request";
  }
  result["wallpaper"] = PathToUtf8(wallpaper_.CurrentWallpaper().path);
  return result;
}

}  // namespace quor
