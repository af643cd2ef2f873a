#include "net/message_handler.h"

#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/text.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {

using nlohmann::json;

namespace {

json ValueOf(const json& message) {
  const auto it = message.find("value");
  return it == message.end() ? json() : *it;
}
}  // namespace

void BroadcastRunningWallpaper(NetworkManager& manager, Wallpaper& wallpaper) {
  manager.Broadcast(CompactJson(json{{"type", "running_wallpaper"}, {"value", PathToUtf8(wallpaper.CurrentWallpaper().path)}}));
}

void SetWallpaperByPath(Wallpaper& wallpaper, std::string_view path) {
  wallpaper.ScanPackages();
  for (const auto& record : wallpaper.Library()) {
    if (PathToUtf8(record.path) == path) wallpaper.SetWallpaper(record);
  }
}

void HandleMessage(NetworkManager& manager, const NetworkManager::ClientPtr& client, std::string_view text) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::parse_error& error) {
    DebugLog(error.what());
    return;
  }
  DebugLog(CompactJson(message) + "\n");

  const json type = message.is_object() && message.contains("type") ? message["type"] : json();
  if (!type.is_string()) {
    DebugLog("Ignoring a message without a text \"type\"\n");
    return;
  }
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "ping") {
    manager.Send(client, kPongText);
    return;
  }

  Wallpaper* wallpaper = manager.wallpaper();
  if (wallpaper == nullptr) return;
  std::lock_guard lock(manager.messageMutex);
  if (name == "config_definition") {
    wallpaper->SetConfigDefinition(ValueOf(message));
    DebugLog("new config definition:\n" + CompactJson(wallpaper->ConfigDefinition()) + "\n");
  } else if (name == "config") {
    wallpaper->StoreConfig(ValueOf(message));
  } else if (name == "set_wallpaper") {
    const json value = ValueOf(message);
    if (!value.is_string()) {
      DebugLog("Ignoring set_wallpaper without a text path\n");
      return;
    }
    SetWallpaperByPath(*wallpaper, value.get_ref<const std::string&>());
    BroadcastRunningWallpaper(manager, *wallpaper);
  } else if (name == "get_wallpaper") {
    BroadcastRunningWallpaper(manager, *wallpaper);
  } else if (name == "subscriptions") {
    const json value = ValueOf(message);
    if (SubscriptionHub* hub = wallpaper->Subscriptions()) hub->UpdateSubscriptions(value);
    DebugLog("new subscriptions:\n" + CompactJson(value) + "\n");
  }
}

}  // namespace quor
