#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

// Requests the user's own tools (the program's command line) send to the running instance,
// and the answer each gets. Unlike the running wallpapers' messages, every request is
// answered to its sender alone, with "command_result".
namespace quor {

namespace command_message {
inline constexpr const char* kOpenWallpaper = "open_wallpaper";  // value: absolute path, UTF-8 or an array of its bytes
inline constexpr const char* kClearWallpaper = "clear_wallpaper";
inline constexpr const char* kNextWallpaper = "next_wallpaper";
inline constexpr const char* kPreviousWallpaper = "previous_wallpaper";
inline constexpr const char* kPauseWallpaper = "pause_wallpaper";    // until "resume_wallpaper"
inline constexpr const char* kResumeWallpaper = "resume_wallpaper";  // ends the user's pause only
inline constexpr const char* kQuit = "quit";
inline constexpr const char* kResult = "command_result";  // value: {"ok", "wallpaper"[, "error"]}
}  // namespace command_message

bool IsCommandMessage(std::string_view type);

// Carries out one request and gives the value of its "command_result". Called on the
// sender's connection thread, outside the message lock (adding a video may copy for a while).
using CommandHandler = std::function<nlohmann::json(std::string_view type, const nlohmann::json& value)>;

// Set before the server starts and cleared after it has stopped. Without a handler the
// requests are answered as failed.
void SetCommandHandler(CommandHandler handler);

}  // namespace quor
