#include "app/first_run.h"

#include <optional>

#include "common/debug_log.h"
#include "settings/settings.h"
#include "settings/user_id.h"

namespace quor {

using nlohmann::json;

bool RunFirstRunStep(const std::function<void()>& enableAutostart) {
  const std::optional<json> document = TryLoadSettings();
  if (!document) {
    // Settings that are there but could not be read are no sign of a first run: taking it
    // for one would turn autostart on again and greet a user who has been here before.
    DebugLog("Settings could not be read: not taken for a first run\n");
    return false;
  }
  const bool firstRun = !document->is_object() || !document->contains(settings_keys::kStartedBefore);
  if (!firstRun) return false;

  UpdateSettings([](json& settings) {
    settings[settings_keys::kStartedBefore] = true;
    settings[settings_keys::kVersion] = 1;
  });
  if (enableAutostart) enableAutostart();
  return true;
}

std::string EnsureUserId() {
  const json document = LoadSettings();
  std::string userId;
  if (document.is_object()) {
    const auto it = document.find(settings_keys::kUserId);
    if (it != document.end() && it->is_string()) userId = it->get<std::string>();
  }
  if (!userId.empty()) return userId;

  userId = GenerateUserId();
  UpdateSettings([&](json& settings) { settings[settings_keys::kUserId] = userId; });
  return userId;
}

}  // namespace quor
