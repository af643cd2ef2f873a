#pragma once

// The wallpaper changes on its own every so often (settings "rotation": {"everyMinutes": N,
// "shuffle": bool}), counting only the time it plays: a paused wallpaper stops the clock, and
// a wallpaper the user chooses starts it afresh.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace quor {

class Wallpaper;

struct RotationRules {
  double everyMinutes = 0;  // 0: never; the menu offers whole ones, the settings file takes parts
  bool shuffle = false;  // a random one, not the next in the menu's order
};

// The settings' rules; what is missing or mistyped means never, in order.
RotationRules ReadRotationRules(const nlohmann::json& settings);

// The intervals the menu offers, in minutes (0: never).
inline constexpr int kRotationChoices[] = {5, 15, 60, 24 * 60, 0};

class WallpaperRotation {
 public:
  // Looks every `tick` on the shell's thread from Start until Stop (or its end).
  WallpaperRotation(platform::Shell& shell, Wallpaper& wallpaper, std::chrono::milliseconds tick);
  ~WallpaperRotation();
  void Start();
  void Stop();

 private:
  void Tick();
  void Change(bool shuffle);

  platform::Shell& shell_;
  Wallpaper& wallpaper_;
  const std::chrono::milliseconds tick_;
  std::shared_ptr<bool> alive_;  // posted ticks look here first; UI thread
  std::chrono::milliseconds played_{0};
  std::string watched_;  // the wallpaper the clock runs for
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace quor
