/*
 * Counts how long the current wallpaper has played and shows another once the interval in the
 * settings is reached. Every tick rereads the settings, compares the current path with the watched
 * one, then resets the clock, adds to it or leaves it as it is, and posts the next tick through
 * Start. Stop drops the token that pending ticks test before they touch the object.
 */
#include "app/rotation.h"

#include <algorithm>
#include <vector>

#include "app/own_wallpapers.h"
#include "app/tray_menu.h"
#include "common/debug_log.h"
#include "common/text.h"
#include "settings/settings.h"
#include "wallpaper/wallpaper.h"

namespace quor {

RotationRules ReadRotationRules(const nlohmann::json& settings) {
  RotationRules rules;
  if (!settings.is_object()) return rules;
  const auto found = settings.find("rotation");
  if (found == settings.end() || !found->is_object()) return rules;
  const auto every = found->find("everyMinutes");
  if (every != found->end() && every->is_number()) {
    // Read as a double, so 0.05 (3 seconds) passes, while 0.01 or a negative number leaves the
    // default 0, which means never.
    const double minutes = every->get<double>();
    // At least a few seconds; at most a year.
    if (minutes >= 0.05 && minutes <= 366.0 * 24 * 60) rules.everyMinutes = minutes;
  }
  const auto shuffle = found->find("shuffle");
  rules.shuffle = shuffle != found->end() && shuffle->is_boolean() && shuffle->get<bool>();
  return rules;
}

WallpaperRotation::WallpaperRotation(platform::Shell& shell, Wallpaper& wallpaper, std::chrono::milliseconds tick)
    : shell_(shell), wallpaper_(wallpaper), tick_(tick) {}

WallpaperRotation::~WallpaperRotation() { Stop(); }

void WallpaperRotation::Start() {
  // The new token replaces the old one, so a tick posted earlier expires and a second Start
  // doesn't leave two chains running.
  alive_ = std::make_shared<bool>(true);
  std::weak_ptr<bool> alive = alive_;
  shell_.PostDelayed(tick_, [this, alive] {
    if (alive.lock()) Tick();
  });
}

void WallpaperRotation::Stop() {
  if (alive_) *alive_ = false;
  alive_.reset();
}

void WallpaperRotation::Tick() {
  const RotationRules rules = ReadRotationRules(LoadSettings());
  const std::string current = PathToUtf8(wallpaper_.CurrentWallpaper().path);
  if (rules.everyMinutes == 0 || current != watched_) {
    played_ = {};
    watched_ = current;
  } else if (wallpaper_.PausedBy() == 0 && !current.empty()) {
    // With a 1-second tick and a 5-minute interval, 300 counted ticks bring the change.
    played_ += tick_;
    if (played_ >= std::chrono::duration<double, std::ratio<60>>(rules.everyMinutes)) {
      Change(rules.shuffle);
      played_ = {};
      // Read again, or the next tick would take this change for the user's and restart the clock.
      watched_ = PathToUtf8(wallpaper_.CurrentWallpaper().path);
    }
  }
  Start();
}

void WallpaperRotation::Change(bool shuffle) {
  if (!shuffle) {
    std::string subject;
    const OpenResult shown = ShowNeighbourInMenu(wallpaper_, 1, subject);
    DebugLogF("Changing the wallpaper on its own: {}{}\n", subject, shown.ok ? "" : " (" + shown.error + ")");
    return;
  }
  const TrayMenu menu = BuildTrayMenu(ReadTrayMenuState(wallpaper_, false));
  const auto current = wallpaper_.CurrentWallpaper().path;
  std::vector<WallpaperInfo> others;
  for (const auto& info : menu.wallpapers) {
    if (!SamePath(info.path, current)) others.push_back(info);
  }
  std::shuffle(others.begin(), others.end(), random_);
  // The first that shows; those that cannot are passed over.
  for (const auto& info : others) {
    const OpenResult shown = ShowWallpaper(wallpaper_, info);
    DebugLogF("Changing the wallpaper on its own: {}{}\n", info.name, shown.ok ? "" : " (" + shown.error + ")");
    if (shown.ok) return;
  }
}

}  // namespace quor
