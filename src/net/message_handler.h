#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "net/network_manager.h"

// The messages running wallpapers and the host exchange (JSON objects with "type" and
// "value"), and what the host does with each one it receives.
namespace quor {

inline constexpr const char* kPongText = "{\"type\": \"pong\"}";

// One complete frame's text from `client`, on that client's thread.
void HandleMessage(NetworkManager& manager, const NetworkManager::ClientPtr& client, std::string_view text);

// `client`'s connection has ended: the subscriptions registered over it go with it (a
// runner that reconnects subscribes again).
void HandleClientClosed(NetworkManager& manager, const NetworkManager::ClientPtr& client);

// The length of the compact message {"type": type, "value": value}.
std::size_t MessageSize(std::string_view type, const nlohmann::json& value);

// {"type":"running_wallpaper","value":<path of the active wallpaper, "" when none>} to all.
void BroadcastRunningWallpaper(NetworkManager& manager, Wallpaper& wallpaper);

// Makes the library record whose UTF-8 path is `path` the active wallpaper.
void SetWallpaperByPath(Wallpaper& wallpaper, std::string_view path);

}  // namespace quor
