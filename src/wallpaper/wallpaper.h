#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "wallpaper/collaborators.h"
#include "wallpaper/display_mode.h"
#include "wallpaper/library.h"
#include "wallpaper/pause.h"
#include "wallpaper/runner_watchdog.h"
#include "wallpaper/wallpaper_info.h"

namespace quor {

class NetworkManager;
class StatsReporter;
class SubscriptionHub;

// Everything the controller works with; null members are simply not used.
struct WallpaperServices {
  IBackgroundWindow* background = nullptr;
  IMediaPlayer* media = nullptr;
  ISystemPicture* systemPicture = nullptr;
  IConfigurator* configurator = nullptr;
  IRunnerDownload* download = nullptr;
  IRunnerLauncher* launcher = nullptr;  // null: LaunchRunner
  platform::Desktop* desktop = nullptr;  // leftover runners, display changes
  platform::Shell* shell = nullptr;      // the UI thread, for the display-change rebuild
  StatsReporter* statistics = nullptr;
  SubscriptionHub* subscriptions = nullptr;
  NetworkManager* network = nullptr;
  // A runner that ends this soon after its start failed (a game file it cannot read); one
  // whose window has appeared by then is up.
  std::chrono::milliseconds runnerStartup{2000};
  // How often runners that ended later are collected while a live wallpaper shows.
  std::chrono::milliseconds runnerCheckInterval{5000};
};

// The wallpaper controller: what is applied, in which display mode, and what shows it.
// Every public routine holds the controller's mutex, so the tray (UI thread) and running
// wallpapers (socket client threads) never interleave; internal calls use the unlocked
// helpers. Lock order: message lock, this mutex, hub, subscribers, clients.
class Wallpaper {
 public:
  Wallpaper();
  ~Wallpaper();
  Wallpaper(const Wallpaper&) = delete;
  Wallpaper& operator=(const Wallpaper&) = delete;

  void Initialize(const WallpaperServices& services);

  // A wallpaper that cannot be shown keeps the one that was showing (shown again).
  void SetWallpaper(const WallpaperInfo& info);
  void ApplyWallpaper(const WallpaperInfo& info);

  // Every choice of the user (a wallpaper set or cleared, a file handed over to be added)
  // takes a number. Work that ends late (copying a video) shows its wallpaper only while
  // no later choice has been made, so the last request wins.
  std::uint64_t NoteChoice();
  bool IsLatestChoice(std::uint64_t choice) const { return choice_.load() == choice; }
  // False, changing nothing, when another choice came after `choice`.
  bool SetWallpaperIfLatest(const WallpaperInfo& info, std::uint64_t choice);
  void Stop();
  void Clear();
  void SetDisplayMode(DisplayMode mode);

  void StoreConfig(const nlohmann::json& values);
  bool HasConfig() const;
  void UpdateConfig(const nlohmann::json& changes);
  void ResetConfig();

  // Read access for the tray, the protocol and the configurator.
  WallpaperInfo CurrentWallpaper() const;
  DisplayMode GetDisplayMode() const;
  nlohmann::json ConfigDefinition() const;
  void SetConfigDefinition(const nlohmann::json& definition);
  nlohmann::json ConfigValues() const;
  std::size_t RunnerCount() const;

  // The library, scanned on demand.
  void ScanPackages();
  std::vector<WallpaperInfo> Library() const;
  std::vector<WallpaperInfo> LocalDataFiles() const;
  std::vector<WallpaperInfo> DevelopmentBuilds() const;
  std::optional<WallpaperInfo> FindOtherVariant(const WallpaperInfo& info) const;

  SubscriptionHub* Subscriptions() const { return services_.subscriptions; }

  // The monitors changed: after a pause for the system to settle, the background window is
  // made anew and the wallpaper applied again (on the UI thread).
  void OnDisplayChange();
  void RebuildAfterDisplayChange();

  // Pausing: videos keep their last frame and wait, runners' processes are stopped. The
  // wallpaper plays while no cause holds; new wallpapers start paused meanwhile.
  void SetPaused(PauseCause cause, bool on);
  PauseCauses PausedBy() const;

  // "Empty" configuration values: null, {} or [].
  static bool IsEmptyConfig(const nlohmann::json& values);

 private:
  void SetWallpaperLocked(const WallpaperInfo& info);
  void ApplyWallpaperLocked(const WallpaperInfo& info);
  bool ShowLocked(const WallpaperInfo& info);
  bool RunnersStayUpLocked();
  // A message box with `text` and the wallpaper's file, once a run for each `told` flag.
  void TellOnceLocked(bool& told, const char* text, const WallpaperInfo& info, platform::MessageIcon icon);
  void WatchRunnersLocked();
  void CollectEndedRunners(std::uint64_t watch);
  // Forgets the runners that have ended; `when` ends the log line (" at once", or nothing).
  void DropEndedRunnersLocked(std::string_view when);
  void StopLocked();
  void ApplyPauseLocked();
  // Stops the runners that are up and have had time to draw; the others are looked at again
  // shortly (a runner stopped before its first picture would leave the desktop black).
  void SuspendRunnersWhenDrawnLocked(std::uint64_t watch);
  void SetConnectedMessageLocked();
  MonitorLayout MonitorsLocked() const;

  mutable std::mutex mutex_;
  WallpaperServices services_;  // set by Initialize
  std::atomic<bool> rebuildPending_{false};  // one rebuild for a burst of notices
  std::atomic<std::uint64_t> choice_{0};      // changed under mutex_
  bool stopped_ = false;                      // Stop was called: nothing is applied any more
  std::uint64_t runnerWatch_ = 0;             // the runners' check in force; a new start ends older ones
  WallpaperLibrary library_;
  std::vector<std::unique_ptr<platform::Process>> runners_;
  WallpaperInfo current_;
  DisplayMode displayMode_ = DisplayMode::Main;
  PauseCauses pauseCauses_ = 0;
  std::chrono::steady_clock::time_point runnersStarted_;  // when the current runners were launched
  // Per runner: when its window was first seen in ours (the first picture follows soon after).
  std::map<platform::ProcessId, std::chrono::steady_clock::time_point> runnerWindowSeen_;
  bool liveRefusalTold_ = false;  // a runner the desktop cannot host: said once a run
  bool stillOnlyTold_ = false;    // the desktop shows no motion: said once a run
  RunnerWatchdog watchdog_;       // the current live wallpaper's runners' record
  nlohmann::json configDefinition_;
  nlohmann::json configValues_;
};

}  // namespace quor
