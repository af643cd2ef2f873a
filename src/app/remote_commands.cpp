#include "app/remote_commands.h"

#include <algorithm>
#include <future>
#include <memory>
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

OpenResult RemoteCommands::Open(const fs::path& file) {
  if (!worker_) return OpenWallpaperFile(wallpaper_, file);
  // Answered once the worker is done: the connection stays open meanwhile, and Stop at the
  // end of the program answers a request it cancels.
  auto answer = std::make_shared<std::promise<OpenResult>>();
  auto future = answer->get_future();
  if (!worker_->Open(file, [answer](const OpenResult& result) { answer->set_value(result); })) {
    OpenResult ending;
    ending.error = "the program is ending";
    return ending;
  }
  return future.get();
}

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
        done(Open(file), text);
      }
    }
  } else if (type == message::kClearWallpaper) {
    wallpaper_.Clear();
    result["ok"] = true;
  } else if (type == message::kNextWallpaper || type == message::kPreviousWallpaper) {
    std::string subject;
    const OpenResult shown = ShowNeighbourInMenu(wallpaper_, type == message::kNextWallpaper ? 1 : -1, subject);
    if (subject.empty()) {
      result["error"] = shown.error;
    } else {
      done(shown, subject);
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
