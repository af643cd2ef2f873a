#include "app/remote_commands.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "app/own_wallpapers.h"
#include "app/tray_menu.h"
#include "common/text.h"
#include "net/command_messages.h"
#include "wallpaper/wallpaper.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file name may hold any byte but NUL, which would end it early for the file system.
bool PathText(const std::string& text) { return !text.empty() && text.find('\0') == std::string::npos; }

// "open_wallpaper" names its file as a UTF-8 string, or, for a name that is not UTF-8, as the
// array of its bytes (the command line sends it so). Nothing when it names no file.
std::optional<fs::path> RequestedFile(const json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!PathText(text)) return std::nullopt;
    return PathFromUtf8(text);
  }
  // Names of bytes exist only where paths are bytes; elsewhere every name is Unicode.
  if constexpr (!std::is_same_v<fs::path::value_type, char>) return std::nullopt;
  constexpr std::size_t kMaxPathBytes = 65536;
  if (!value.is_array() || value.size() > kMaxPathBytes) return std::nullopt;
  std::string bytes;
  for (const json& byte : value) {
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<char>(byte.get<std::uint64_t>()));
  }
  if (!PathText(bytes)) return std::nullopt;
  return fs::path(bytes);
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
    if (const auto file = RequestedFile(value); !file) {
      result["error"] = "the request names no file";
    } else {
      const std::string text = PathToUtf8(*file);
      if (!file->is_absolute()) {
        result["error"] = text + ": not an absolute path";
      } else {
        done(Open(*file), text);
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
  } else if (type == message::kPauseWallpaper || type == message::kResumeWallpaper) {
    wallpaper_.SetPaused(PauseCause::User, type == message::kPauseWallpaper);
    result["ok"] = true;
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
