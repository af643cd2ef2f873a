#include "app/first_run.h"

#include "settings/settings.h"
#include "settings/user_id.h"

namespace quor {

using nlohmann::json;

bool RunFirstRunStep(const std::function<void()>& enableAutostart) {
  const json document = LoadSettings();
  const bool firstRun = !document.is_object() || !document.contains(settings_keys::kStartedBefore);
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
