#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wallpaper/pause.h"

namespace quor {

// The rules the user can change, from the settings file's "pauseRules" object (a key older
// programs ignore): {"onBattery": true, "programs": ["steam", "game.exe"],
// "fullscreen": "monitor" | "all" | "off", "blanked": true}.
struct PauseRules {
  enum class Fullscreen { Monitor, All, Off };
  bool onBattery = true;
  std::vector<std::string> programs;  // matched without case and without ".exe"
  // Monitor: paused while applications cover every monitor the wallpaper shows on; All:
  // while one covers any monitor.
  Fullscreen fullscreen = Fullscreen::Monitor;
  bool blanked = true;  // while the screen saver shows or the monitors are off

  static PauseRules FromSettings(const nlohmann::json& document);
};

// Whether `running` holds one of `listed` (both as the system names programs).
bool AnyListedProgramRuns(const std::vector<std::string>& listed, const std::vector<std::string>& running);

// Looks at the power source, the running programs and fullscreen applications every
// `interval` (the systems send no event we could wait for on every machine) and reports each
// cause as it starts and ends.
class PauseWatch {
 public:
  struct Sources {
    std::function<PauseRules()> rules;
    std::function<std::optional<bool>()> onBattery;
    std::function<std::vector<std::string>()> programs;
    // Whether fullscreen applications hide the wallpaper (`anyMonitor`: on any monitor).
    std::function<bool(bool anyMonitor)> fullscreen;
    std::function<bool()> blanked;
  };
  using Report = std::function<void(PauseCause cause, bool on)>;

  PauseWatch(Sources sources, Report report, std::chrono::milliseconds interval = std::chrono::seconds(2));
  ~PauseWatch();
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;

  // One look now (the thread does this each interval).
  void Check();

 private:
  Sources sources_;
  Report report_;
  std::mutex mutex_;
  std::optional<bool> battery_, program_, fullscreen_, blanked_;  // last reported; under mutex_
  std::jthread thread_;
};

}  // namespace quor
