#include "wallpaper/wallpaper.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "crash/crash_reporter.h"
#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/product.h"
#include "common/text.h"
#include "net/network_manager.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "stats/stats_reporter.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/runner.h"
#include "platform/system_state.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr auto kRunnerStopWait = std::chrono::milliseconds(500);
// How often a starting runner is looked at.
constexpr auto kRunnerStartupLook = std::chrono::milliseconds(50);
// A runner paused as it starts is stopped this long after its window is in ours (time for a
// first picture), or this long after its start when no window comes.
constexpr auto kRunnerFirstPicture = std::chrono::milliseconds(1000);
constexpr auto kRunnerFirstPictureLimit = std::chrono::seconds(30);
constexpr auto kRunnerPauseLook = std::chrono::milliseconds(250);
constexpr const char* kLiveNotOnThisDesktop =
    "This live wallpaper cannot be shown behind the desktop in this session (a Wayland session): its runner "
    "is not the built-in one and knows only X11, so its window would cover your desktop. Pictures, videos and "
    "live wallpapers of the built-in runner work; this one works in an X11 session.";
constexpr const char* kStillOnlyOnThisDesktop =
    "This desktop shows only still pictures behind its icons (its compositor lets no other program draw "
    "there): a video shows one still frame, and live wallpapers cannot be shown. Both move in an X11 session.";
constexpr const char* kRunnerNotStarted =
    "Couldn't start the wallpaper. Try reinstalling the wallpaper or choose another wallpaper.";

// Names the saved wallpaper while it is being restored at start. Still there at the next
// start, it means showing that wallpaper ended the program: it is not tried again by
// itself (it would end every start the same way) until it has been shown once more.
constexpr const char* kRestoreMarker = "Restoring wallpaper";
constexpr std::size_t kMaxRestoreMarkerBytes = 64 * 1024;

fs::path RestoreMarkerPath() { return GetAppDataFolder() / kRestoreMarker; }

}  // namespace

Wallpaper::Wallpaper() = default;

Wallpaper::~Wallpaper() {
  if (services_.desktop) services_.desktop->SetDisplayChangeHandler({});
  // Runner processes are ended by Stop at shutdown; a controller that is destroyed without
  // it still must not leave them behind.
  std::lock_guard lock(mutex_);
  for (auto& runner : runners_) runner->Terminate(kRunnerStopWait);
}

bool Wallpaper::IsEmptyConfig(const json& values) {
  if (values.is_null()) return true;
  if (values.is_object() || values.is_array()) return values.empty();
  return false;
}

void Wallpaper::Initialize(const WallpaperServices& services) {
  std::unique_lock lock(mutex_);
  services_ = services;

  std::error_code error;
  fs::remove_all(GetAppDataFolder() / "Temp videos", error);

  if (const auto mode = ParseDisplayMode(GetDisplayModeSetting())) displayMode_ = *mode;

  const std::string running = GetRunningWallpaperSetting();
  if (!running.empty() && services_.background) services_.background->Position(displayMode_);

  if (services_.desktop) {
    SweepLeftoverRunners(*services_.desktop);
    if (services_.shell) services_.desktop->SetDisplayChangeHandler([this] { OnDisplayChange(); });
  }

  if (running.empty()) return;
  const fs::path marker = RestoreMarkerPath();
  if (const auto unfinished = platform::ReadRegularFile(marker, kMaxRestoreMarkerBytes);
      unfinished.bytes && *unfinished.bytes == running) {
    DebugLogF("Not restoring the wallpaper {}: the program ended while restoring it last time.\n", running);
    return;  // the setting stays: choosing the wallpaper again shows it
  }
  const fs::path stored = PathFromUtf8(running);
  std::vector<WallpaperInfo> candidates = ListLocalDataFiles(current_.path);
  library_.ScanPackages(current_.path);
  candidates.insert(candidates.end(), library_.Library().begin(), library_.Library().end());
  for (const auto& candidate : candidates) {
    if (SamePath(candidate.path, stored)) {
      platform::RemoveStaleTemporaryFiles(marker);
      if (!platform::WriteFileAtomically(marker, running, platform::FileMode::Binary)) {
        DebugLog("Couldn't note the wallpaper being restored.\n");
      }
      SetWallpaperLocked(candidate);
      std::error_code ignored;
      fs::remove(marker, ignored);
      return;
    }
  }
}

void Wallpaper::OnDisplayChange() {
  {
    std::lock_guard lock(mutex_);
    if (current_.path.empty() || !services_.shell) return;
  }
  if (rebuildPending_.exchange(true)) return;
  // A timer, not a sleep: the UI thread keeps running while the system settles.
  services_.shell->PostDelayed(std::chrono::milliseconds(3000), [this] { RebuildAfterDisplayChange(); });
}

void Wallpaper::RebuildAfterDisplayChange() {
  std::lock_guard lock(mutex_);
  rebuildPending_.store(false);
  if (current_.path.empty()) return;
  if (services_.background) services_.background->Recreate();
  const WallpaperInfo current = current_;
  ApplyWallpaperLocked(current);
}

void Wallpaper::SetWallpaper(const WallpaperInfo& info) {
  std::lock_guard lock(mutex_);
  ++choice_;
  SetWallpaperLocked(info);
}

std::uint64_t Wallpaper::NoteChoice() {
  std::lock_guard lock(mutex_);
  return ++choice_;
}

bool Wallpaper::SetWallpaperIfLatest(const WallpaperInfo& info, std::uint64_t choice) {
  std::lock_guard lock(mutex_);
  if (choice_.load() != choice) return false;
  SetWallpaperLocked(info);
  return true;
}

void Wallpaper::SetWallpaperLocked(const WallpaperInfo& info) {
  if (info.path.empty()) return;
  watchdog_.Chosen();  // one the watchdog gave up on starts again when chosen again
  if (services_.statistics) services_.statistics->WallpaperSet(info.id, info.name);

  if (!info.runnerVersion.empty() && !info.runnerDownloadUrl.empty()) {
    const auto target = DownloadedRunnerPath(info.runnerVersion);
    if (!target) {
      DebugLogF("Refusing runner version '{}'\n", info.runnerVersion);
      return;
    }
    std::error_code error;
    if (!fs::exists(*target, error)) {
      // The current wallpaper keeps running until the download has succeeded.
      if (!services_.download || !services_.download->StartRunnerDownload(info, *target)) {
        DebugLog("Error starting download.\n");
      }
      return;
    }
  }
  ApplyWallpaperLocked(info);
}

void Wallpaper::ApplyWallpaper(const WallpaperInfo& info) {
  std::lock_guard lock(mutex_);
  ApplyWallpaperLocked(info);
}

MonitorLayout Wallpaper::MonitorsLocked() const {
  return services_.background ? services_.background->Monitors() : MonitorLayout{};
}

void Wallpaper::ApplyWallpaperLocked(const WallpaperInfo& info) {
  if (stopped_) {
    // The program is ending: the background window may already be gone.
    DebugLogF("Not showing {}: the wallpaper was stopped for good\n", PathToUtf8(info.path));
    return;
  }
  const WallpaperInfo previous = current_;
  if (ShowLocked(info)) return;
  // The user has been told about the new one; what showed before shows again rather than
  // a black desktop (it is still the saved wallpaper).
  if (!previous.path.empty() && !SamePath(previous.path, info.path)) {
    DebugLogF("Showing {} again\n", PathToUtf8(previous.path));
    if (ShowLocked(previous)) return;
  }
  // Nothing shows: the desktop is left as after Clear, and no restore cut short stands.
  StopLocked();
  if (services_.background) services_.background->Hide();
  std::error_code ignored;
  fs::remove(RestoreMarkerPath(), ignored);
}

bool Wallpaper::ShowLocked(const WallpaperInfo& info) {
  StopLocked();
  if (services_.background) services_.background->Position(displayMode_);
  current_ = info;
  current_.current = true;

  bool shown = true;
  switch (info.type) {
    case WallpaperType::Video:
      if (services_.desktop != nullptr && !services_.desktop->ShowsMotion() && services_.shell && !stillOnlyTold_) {
        DebugLogF("Videos show a still frame on this desktop: {}\n", PathToUtf8(info.path));
        TellOnceLocked(stillOnlyTold_, kStillOnlyOnThisDesktop, info, platform::MessageIcon::Information);
      }
      [[fallthrough]];
    case WallpaperType::Image:
      if (services_.media) shown = services_.media->Show(current_, MediaAreas(displayMode_, MonitorsLocked()));
      break;
    case WallpaperType::Live: {
      if (services_.desktop != nullptr && !services_.desktop->ShowsMotion()) {
        // Nothing that moves can be seen there (GNOME on Wayland): the wallpaper before stays.
        DebugLogF("Live wallpapers cannot be shown on this desktop: {}\n", PathToUtf8(info.path));
        TellOnceLocked(stillOnlyTold_, kStillOnlyOnThisDesktop, info, platform::MessageIcon::Error);
        shown = false;
        break;
      }
      // Where runners' windows cannot go into ours (Wayland), only our own runner can draw
      // behind the desktop: on a surface of its own, placed through its environment.
      const bool ownSurfaces = services_.desktop != nullptr && !services_.desktop->HostsRunnerWindows();
      if (ownSurfaces && !RunsOnOwnRunner(info)) {
        // Its runner's window would be an ordinary window over the desktop: the wallpaper
        // before it stays, and the user hears why once a run.
        DebugLogF("Live wallpapers cannot be shown behind the desktop here: {}\n", PathToUtf8(info.path));
        TellOnceLocked(liveRefusalTold_, kLiveNotOnThisDesktop, info, platform::MessageIcon::Error);
        shown = false;
        break;
      }
      configDefinition_ = nullptr;
      configValues_ = GetWallpaperConfig(PathToUtf8(info.path));
      SetConnectedMessageLocked();
      if (services_.configurator) services_.configurator->Hide();
      const auto monitors = RunnerMonitorArguments(displayMode_, MonitorsLocked());
      runnersStarted_ = std::chrono::steady_clock::now();
      for (const auto& monitor : monitors) {
        std::vector<std::string> environment;
        if (ownSurfaces) {
          auto placed = services_.desktop->OwnRunnerEnvironment(monitor);
          if (!placed) {
            DebugLogF("No place on the desktop for a runner of monitor {}\n", monitor);
            continue;
          }
          environment = std::move(*placed);
        }
        auto process = services_.launcher ? services_.launcher->Launch(current_, monitor, environment)
                                          : LaunchRunner(current_, monitor, environment);
        if (process) runners_.push_back(std::move(process));
      }
      if (!monitors.empty() && (runners_.empty() || !RunnersStayUpLocked())) {
        DebugLogF("No runner started for {}\n", PathToUtf8(info.path));
        if (services_.shell) {
          services_.shell->ShowMessage(std::string(kRunnerNotStarted) + "\n\n" + PathToUtf8(info.path),
                                       product::kName, platform::MessageIcon::Error);
        }
        shown = false;
      } else if (ownSurfaces && services_.background) {
        // Our runners draw on surfaces of their own. Ours, shown while they started, would
        // now only vie with theirs for the top: a compositor stacks the surfaces of one
        // layer as it likes (sway 1.7 puts a new one below, later versions above).
        services_.background->Hide();
      }
      break;
    }
  }
  if (!shown) {
    // Nothing shows it (the user has been told, naming the file): it is not what the menu
    // calls active, nor what the next start restores.
    StopLocked();
    return false;
  }
  if (!runners_.empty()) WatchRunnersLocked();
  // Runners started while paused are stopped once they are up (their window is in ours).
  if (pauseCauses_ != 0) ApplyPauseLocked();
  // Saved only once it has been shown: a wallpaper
  // whose showing ends the program must not be what every later start restores.
  UpdateSettings([&](json& settings) { settings[settings_keys::kRunningWallpaper] = PathToUtf8(info.path); });
  // Shown without ending the program: a restore cut short earlier no longer stands.
  std::error_code ignored;
  fs::remove(RestoreMarkerPath(), ignored);
  return true;
}

void Wallpaper::TellOnceLocked(bool& told, const char* text, const WallpaperInfo& info, platform::MessageIcon icon) {
  if (told || !services_.shell) return;
  told = true;
  services_.shell->ShowMessage(std::string(text) + "\n\n" + PathToUtf8(info.path), product::kName, icon);
}

bool Wallpaper::RunnersStayUpLocked() {
  // A runner that cannot read its game file (empty, not JSON, a FIFO) ends at once. It is
  // up once its window is in ours, or once it has lasted the start-up time (the only sign
  // on Wayland, where no client sees another's surfaces).
  const auto deadline = std::chrono::steady_clock::now() + services_.runnerStartup;
  while (true) {
    DropEndedRunnersLocked(" at once");
    if (runners_.empty()) return false;
    if (services_.desktop) {
      std::set<platform::ProcessId> withWindow;
      for (const auto& window : services_.desktop->FindDesktopWindowsOfClass(kRunnerWindowClass)) {
        withWindow.insert(window.process);
      }
      if (std::all_of(runners_.begin(), runners_.end(), [&](const auto& runner) { return withWindow.contains(runner->Id()); })) {
        return true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kRunnerStartupLook));
  }
}

void Wallpaper::WatchRunnersLocked() {
  if (!services_.shell) return;
  const std::uint64_t watch = runnerWatch_;
  services_.shell->PostDelayed(services_.runnerCheckInterval, [this, watch] { CollectEndedRunners(watch); });
}

void Wallpaper::CollectEndedRunners(std::uint64_t watch) {
  std::lock_guard lock(mutex_);
  if (watch != runnerWatch_) return;  // those runners were stopped; a newer check runs
  const std::string name = current_.name.empty() ? PathToUtf8(current_.path.filename()) : current_.name;
  std::optional<RunnerWatchdog::Verdict> verdict;
  std::string reason;
  const std::uint64_t limit = RunnerMemoryLimit(LoadSettings(), platform::PhysicalMemoryBytes());
  for (auto& runner : runners_) {
    const auto bytes = limit > 0 ? runner->MemoryBytes() : std::nullopt;
    if (!bytes || *bytes <= limit) continue;
    DebugLogF("The runner process {} of {} holds {} MB, over the limit of {} MB\n", runner->Id(), name, *bytes >> 20,
              limit >> 20);
    verdict = watchdog_.OverMemory();
    reason = fmt::format("its runner used more memory than allowed ({} MB; the limit is {} MB)", *bytes >> 20, limit >> 20);
    break;
  }
  const std::size_t before = runners_.size();
  DropEndedRunnersLocked("");
  if (!verdict && runners_.size() < before) {
    verdict = watchdog_.Ended(std::chrono::steady_clock::now());
    reason = "its runner ended by itself three times within a minute";
  }
  if (!verdict) {
    if (!runners_.empty()) WatchRunnersLocked();
    return;
  }
  const WallpaperInfo info = current_;
  if (*verdict == RunnerWatchdog::Verdict::Restart) {
    DebugLogF("Starting the runners of {} again\n", name);
    if (!ShowLocked(info) && services_.background) services_.background->Hide();
    return;
  }
  DebugLogF("Not starting {} again: {}\n", name, reason);
  StopLocked();
  if (services_.background) services_.background->Hide();
  if (services_.shell) {
    services_.shell->ShowMessage(fmt::format("{} was stopped: {}. Choose it again to start it.", name, reason),
                                 product::kName, platform::MessageIcon::Error);
  }
}

void Wallpaper::DropEndedRunnersLocked(std::string_view when) {
  // A runner that ended on its own is collected now (IsRunning reaps it), not left a zombie
  // until the next switch.
  std::erase_if(runners_, [when](const std::unique_ptr<platform::Process>& runner) {
    if (runner->IsRunning()) return false;
    DebugLogF("The runner process {} ended{}\n", runner->Id(), when);
    return true;
  });
}

void Wallpaper::SetConnectedMessageLocked() {
  if (!services_.network) return;
  if (IsEmptyConfig(configValues_)) {
    services_.network->ResetConnectedMessage();
  } else {
    services_.network->SetConnectedMessage(configValues_);
  }
}

void Wallpaper::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  StopLocked();
}

void Wallpaper::StopLocked() {
  if (services_.media) services_.media->StopAll();
  if ((current_.type == WallpaperType::Image || current_.type == WallpaperType::Video) &&
      !current_.path.empty() && services_.background) {
    services_.background->Invalidate();
  }
  for (auto& runner : runners_) runner->Terminate(kRunnerStopWait);
  runners_.clear();
  runnerWindowSeen_.clear();
  ++runnerWatch_;
  if (services_.subscriptions) services_.subscriptions->Reset();
  if (services_.systemPicture) services_.systemPicture->SetSystemPicture({});
  current_ = WallpaperInfo{};
}

void Wallpaper::Clear() {
  std::lock_guard lock(mutex_);
  ++choice_;
  CrashReporter& crash = CrashReporter::Instance();
  crash.SetExtra("wallpaper", "Cleared");
  crash.SetExtra("wallpaper_runner", "");
  crash.SetExtra("wallpaper_name", "");
  if (services_.statistics) services_.statistics->WallpaperCleared(current_.id, current_.name);
  UpdateSettings([](json& settings) { settings.erase(settings_keys::kRunningWallpaper); });
  if (services_.network) services_.network->ResetConnectedMessage();
  StopLocked();
  if (services_.background) services_.background->Hide();
}

void Wallpaper::SetDisplayMode(DisplayMode mode) {
  std::lock_guard lock(mutex_);
  if (services_.statistics) services_.statistics->DisplayModeChanged(DisplayModeText(mode));
  if (mode == displayMode_) return;
  displayMode_ = mode;
  UpdateSettings([&](json& settings) { settings[settings_keys::kDisplayMode] = std::string(DisplayModeText(mode)); });
  const WallpaperInfo current = current_;
  SetWallpaperLocked(current);
}

void Wallpaper::StoreConfig(const json& values) {
  std::lock_guard lock(mutex_);
  // Values belong to a wallpaper; with none running they would be stored under "".
  if (current_.path.empty()) {
    DebugLog("Configuration ignored: no wallpaper is running\n");
    return;
  }
  configValues_ = values;
  SetWallpaperConfig(PathToUtf8(current_.path), values);
  // A runner that reconnects must be greeted with what is stored now, not its defaults.
  SetConnectedMessageLocked();
  // Values can be large and arrive often: no text for nobody.
  if (DebugLogEnabled()) DebugLog("new config:\n" + CompactJson(values) + "\n");
}

bool Wallpaper::HasConfig() const {
  std::lock_guard lock(mutex_);
  return !IsEmptyConfig(configValues_);
}

void Wallpaper::UpdateConfig(const json& changes) {
  std::lock_guard lock(mutex_);
  // Flattening an empty document yields one null leaf at the root, which would wipe every
  // stored value; an empty change changes nothing.
  const json leaves = (changes.is_structured() && changes.empty()) ? json::object() : changes.flatten();
  for (const auto& [pointer, value] : leaves.items()) {
    try {
      configValues_[json::json_pointer(pointer)] = value;
    } catch (const json::exception& failure) {
      // A change that does not fit the stored shape (a member of a number, say) is dropped.
      DebugLogF("Couldn't apply configuration change {}: {}\n", pointer, failure.what());
    }
  }
  if (!current_.path.empty()) SetWallpaperConfig(PathToUtf8(current_.path), configValues_);
  if (services_.network) {
    services_.network->SetConnectedMessage(configValues_);
    services_.network->Broadcast(CompactJson(json{{"type", "config_update"}, {"value", configValues_}}));
  }
}

void Wallpaper::ResetConfig() {
  std::lock_guard lock(mutex_);
  if (services_.configurator) services_.configurator->Hide();
  if (services_.statistics) services_.statistics->WallpaperConfigured(current_.id, current_.name);
  if (services_.network) services_.network->Broadcast(CompactJson(json{{"type", "config_reset"}}));
}

WallpaperInfo Wallpaper::CurrentWallpaper() const {
  std::lock_guard lock(mutex_);
  return current_;
}

DisplayMode Wallpaper::GetDisplayMode() const {
  std::lock_guard lock(mutex_);
  return displayMode_;
}

json Wallpaper::ConfigDefinition() const {
  std::lock_guard lock(mutex_);
  return configDefinition_;
}

void Wallpaper::SetConfigDefinition(const json& definition) {
  std::lock_guard lock(mutex_);
  configDefinition_ = definition;
}

json Wallpaper::ConfigValues() const {
  std::lock_guard lock(mutex_);
  return configValues_;
}

std::size_t Wallpaper::RunnerCount() const {
  std::lock_guard lock(mutex_);
  return runners_.size();
}

void Wallpaper::ScanPackages() {
  std::lock_guard lock(mutex_);
  library_.ScanPackages(current_.path);
}

std::vector<WallpaperInfo> Wallpaper::Library() const {
  std::lock_guard lock(mutex_);
  return library_.Library();
}

std::vector<WallpaperInfo> Wallpaper::LocalDataFiles() const {
  std::lock_guard lock(mutex_);
  return ListLocalDataFiles(current_.path);
}

std::vector<WallpaperInfo> Wallpaper::DevelopmentBuilds() const {
  std::lock_guard lock(mutex_);
  return ListDevelopmentBuilds(current_.path);
}

std::optional<WallpaperInfo> Wallpaper::FindOtherVariant(const WallpaperInfo& info) const {
  std::lock_guard lock(mutex_);
  return library_.FindOtherVariant(info);
}

void Wallpaper::SetPaused(PauseCause cause, bool on) {
  std::lock_guard lock(mutex_);
  const PauseCauses before = pauseCauses_;
  pauseCauses_ = on ? (before | Bit(cause)) : (before & ~Bit(cause));
  if (pauseCauses_ == before) return;
  if ((before != 0) == (pauseCauses_ != 0)) {
    DebugLogF("Wallpaper paused by: {}\n", DescribePauseCauses(pauseCauses_));
    return;
  }
  if (pauseCauses_ != 0) {
    DebugLogF("Wallpaper paused: {}\n", DescribePauseCauses(pauseCauses_));
  } else {
    DebugLogF("Wallpaper playing again\n");
  }
  ApplyPauseLocked();
}

PauseCauses Wallpaper::PausedBy() const {
  std::lock_guard lock(mutex_);
  return pauseCauses_;
}

void Wallpaper::ApplyPauseLocked() {
  const bool paused = pauseCauses_ != 0;
  if (services_.media) services_.media->SetPaused(paused);
  if (paused) {
    SuspendRunnersWhenDrawnLocked(runnerWatch_);
    return;
  }
  for (auto& runner : runners_) {
    if (!runner->Suspend(false)) DebugLogF("Runner {} could not be resumed\n", runner->Id());
  }
}

void Wallpaper::SuspendRunnersWhenDrawnLocked(std::uint64_t watch) {
  if (watch != runnerWatch_ || pauseCauses_ == 0 || runners_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::set<platform::ProcessId> withWindow;
  if (services_.desktop && services_.shell) {
    for (const auto& window : services_.desktop->FindDesktopWindowsOfClass(kRunnerWindowClass)) {
      withWindow.insert(window.process);
    }
  }
  // Runners without a window in ours (Wayland) were judged up once they had lasted the
  // start-up time: that stands in for the window's coming.
  const bool windowless = services_.desktop != nullptr && !services_.desktop->HostsRunnerWindows();
  bool waiting = false;
  for (auto& runner : runners_) {
    // Without a shell to look again later (or a desktop to look at), it is stopped now.
    bool ready = !services_.shell || !services_.desktop || now - runnersStarted_ >= kRunnerFirstPictureLimit;
    if (!ready && windowless) {
      ready = now - (runnersStarted_ + services_.runnerStartup) >= kRunnerFirstPicture;
    } else if (!ready && withWindow.contains(runner->Id())) {
      const auto seen = runnerWindowSeen_.try_emplace(runner->Id(), now).first->second;
      ready = now - seen >= kRunnerFirstPicture;
    }
    if (!ready) {
      waiting = true;
      continue;
    }
    // Stopped processes: a paused live wallpaper costs no processor time at all.
    if (!runner->Suspend(true)) DebugLogF("Runner {} could not be paused\n", runner->Id());
  }
  if (waiting) {
    services_.shell->PostDelayed(kRunnerPauseLook, [this, watch] {
      std::lock_guard lock(mutex_);
      SuspendRunnersWhenDrawnLocked(watch);
    });
  }
}

}  // namespace quor
