#pragma once

#include <cstdint>
#include <string>

// Why the wallpaper is paused. Each cause is set and ended on its own; the wallpaper plays
// only while none holds.
namespace quor {

enum class PauseCause : std::uint32_t {
  User = 1,     // the tray's "Pause", or --pause
  Battery = 2,  // the machine runs on battery
  Program = 4,  // one of the user's listed programs runs
  Fullscreen = 8,  // an application covers the wallpaper's monitors whole (or any monitor)
  Blanked = 16,    // the screen saver shows or the monitors are off
};

using PauseCauses = std::uint32_t;

inline constexpr PauseCauses Bit(PauseCause cause) { return static_cast<PauseCauses>(cause); }

// "the user's choice, battery" for log lines; "nothing" when empty.
inline std::string DescribePauseCauses(PauseCauses causes) {
  std::string text;
  const auto add = [&](PauseCause cause, const char* name) {
    if ((causes & Bit(cause)) == 0) return;
    if (!text.empty()) text += ", ";
    text += name;
  };
  add(PauseCause::User, "the user's choice");
  add(PauseCause::Battery, "running on battery");
  add(PauseCause::Program, "a listed program runs");
  add(PauseCause::Fullscreen, "a fullscreen application");
  add(PauseCause::Blanked, "the screen is blanked or off");
  return text.empty() ? "nothing" : text;
}

}  // namespace quor
