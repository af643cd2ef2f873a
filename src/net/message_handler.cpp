#include "net/message_handler.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/text.h"
#include "net/command_messages.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {

using nlohmann::json;

namespace {

json ValueOf(const json& message) {
  const auto it = message.find("value");
  return it == message.end() ? json() : *it;
}

// The command line's requests: set before the server starts, cleared after it stopped.
std::mutex commandHandlerMutex;
std::shared_ptr<const CommandHandler> commandHandler;  // under commandHandlerMutex

std::shared_ptr<const CommandHandler> CurrentCommandHandler() {
  std::lock_guard lock(commandHandlerMutex);
  return commandHandler;
}

// A debug line that carries a whole document: built only when somebody reads it.
void LogDocument(std::string_view before, const json& value) {
  if (DebugLogEnabled()) DebugLog(std::string(before) + CompactJson(value) + "\n");
}
}  // namespace

bool IsCommandMessage(std::string_view type) {
  namespace message = command_message;
  return type == message::kOpenWallpaper || type == message::kClearWallpaper || type == message::kNextWallpaper ||
         type == message::kPreviousWallpaper || type == message::kPauseWallpaper ||
         type == message::kResumeWallpaper || type == message::kQuit;
}

void SetCommandHandler(CommandHandler handler) {
  auto shared = handler ? std::make_shared<const CommandHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(commandHandlerMutex);
  commandHandler = std::move(shared);
}

std::size_t MessageSize(std::string_view type, const json& value) {
  return CompactJson(json{{"type", type}, {"value", value}}).size();
}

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
  // Depth-bounded: printing or copying a document recurses once per level, and a few
  // kilobytes of brackets would otherwise end the program on this thread's stack.
  ParsedJson parsed = ParseOutsideJson(text);
  if (!parsed.ok()) {
    DebugLog(parsed.error + "\n");
    return;
  }
  const json message = std::move(parsed.value);
  LogDocument("", message);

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

  if (IsCommandMessage(name)) {
    // Answered to the sender alone, and outside the message lock: adding a video copies it,
    // and the running wallpaper's messages must not wait for that.
    const auto handler = CurrentCommandHandler();
    json result{{"ok", false}, {"error", "this instance takes no requests"}};
    try {
      if (handler) result = (*handler)(name, ValueOf(message));
    } catch (const std::exception& failure) {
      DebugLogF("Request {} failed: {}\n", name, failure.what());
      result = json{{"ok", false}, {"error", std::string("the request failed: ") + failure.what()}};
    }
    manager.Send(client, CompactJson(json{{"type", command_message::kResult}, {"value", std::move(result)}}));
    return;
  }

  Wallpaper* wallpaper = manager.wallpaper();
  if (wallpaper == nullptr) return;
  std::lock_guard lock(manager.messageMutex);
  if (name == "config_definition") {
    const json value = ValueOf(message);
    if (const std::size_t size = MessageSize("config_definition", value); size > NetworkManager::kMaxPayload) {
      DebugLogF("Refusing a config definition too big for one message. size: {}, max_size: {}\n", size,
                NetworkManager::kMaxPayload);
      return;
    }
    wallpaper->SetConfigDefinition(value);
    LogDocument("new config definition:\n", wallpaper->ConfigDefinition());
  } else if (name == "config") {
    // Stored values go out again in "connected" and "config_update" (the longer of the
    // two); values that cannot would cut every later client off from its greeting.
    const json value = ValueOf(message);
    if (const std::size_t size = MessageSize("config_update", value); size > NetworkManager::kMaxPayload) {
      DebugLogF("Refusing config values too big for one message. size: {}, max_size: {}\n", size,
                NetworkManager::kMaxPayload);
      return;
    }
    wallpaper->StoreConfig(value);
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
    if (SubscriptionHub* hub = wallpaper->Subscriptions()) hub->UpdateSubscriptions(value, client->id());
    LogDocument("new subscriptions:\n", value);
  }
}

void HandleClientClosed(NetworkManager& manager, const NetworkManager::ClientPtr& client) {
  Wallpaper* wallpaper = manager.wallpaper();
  if (wallpaper == nullptr) return;
  if (SubscriptionHub* hub = wallpaper->Subscriptions()) hub->ForgetConnection(client->id());
}

}  // namespace quor
