#include "wallpaper/runner.h"

#include <set>

#include "crash/crash_reporter.h"
#include "common/debug_log.h"
#include "common/text.h"
#include "platform/desktop.h"
#include "platform/known_folders.h"
#include "platform/system.h"
#include "settings/settings.h"

namespace quor {
namespace fs = std::filesystem;

namespace {
constexpr auto kTerminateWait = std::chrono::milliseconds(500);

fs::path RunnerFileName() { return fs::path(std::string(platform::RunnerExecutableName())); }
}  // namespace

bool IsPlainPathSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

std::optional<fs::path> DownloadedRunnerPath(std::string_view runnerVersion) {
  if (!IsPlainPathSegment(runnerVersion)) return std::nullopt;
  return GetAppDataFolder() / "Runners" / PathFromUtf8(runnerVersion) / RunnerFileName();
}

fs::path DefaultRunnerPath() {
  return platform::GetExecutablePath().parent_path() / RunnerFileName();
}

std::optional<fs::path> ChooseRunnerExecutable(const WallpaperInfo& info) {
  if (const std::string setting = GetRunnerPathSetting(); !setting.empty()) {
    return PathFromUtf8(setting);
  }
  if (!info.runnerVersion.empty() && !info.runnerDownloadUrl.empty()) {
    return DownloadedRunnerPath(info.runnerVersion);
  }
  if (!info.runnerPath.empty()) return info.runnerPath;
  return DefaultRunnerPath();
}

bool RunsOnOwnRunner(const WallpaperInfo& info) {
  const auto executable = ChooseRunnerExecutable(info);
  if (!executable) return false;
  // The same file under another spelling (a "runnerPath" naming it) is ours too.
  std::error_code failed, failedToo;
  const fs::path chosen = fs::weakly_canonical(*executable, failed);
  const fs::path ours = fs::weakly_canonical(DefaultRunnerPath(), failedToo);
  return !failed && !failedToo && chosen == ours;
}

std::string RunnerCommandLine(const WallpaperInfo& info, std::string_view monitor) {
  // Quoted, not escaped: the runner takes everything between the quotes as the path.
  return "-wallpaper -game \"" + PathToUtf8(info.path) + "\" -monitor " + std::string(monitor);
}

std::vector<std::string> RunnerArguments(const WallpaperInfo& info, std::string_view monitor) {
  return {"-wallpaper", "-game", PathToUtf8(info.path), "-monitor", std::string(monitor)};
}

std::unique_ptr<platform::Process> LaunchRunner(const WallpaperInfo& info, std::string_view monitor,
                                                const std::vector<std::string>& environment) {
  const auto executable = ChooseRunnerExecutable(info);
  if (!executable) {
    DebugLogF("Refusing runner version '{}'\n", info.runnerVersion);
    return nullptr;
  }
  CrashReporter& crash = CrashReporter::Instance();
  crash.SetExtra("wallpaper", RunnerCommandLine(info, monitor));
  crash.SetExtra("wallpaper_runner", PathToUtf8(*executable));
  crash.SetExtra("wallpaper_name", info.name);
  return platform::StartProcess(*executable, RunnerArguments(info, monitor), environment);
}

namespace {

void EndLeftoverRunners(platform::Desktop& desktop) {
  const platform::ProcessId self = platform::CurrentProcessId();
  std::set<platform::ProcessId> ended;
  for (const auto& window : desktop.FindDesktopWindowsOfClass(kRunnerWindowClass)) {
    if (window.process <= 0 || window.process == self || window.startedHere) continue;
    if (!ended.insert(window.process).second) continue;
    DebugLogF("Ending the leftover runner process {}\n", window.process);
    platform::TerminateProcessById(window.process, kTerminateWait);
  }
}

}  // namespace

void SweepLeftoverRunners(platform::Desktop& desktop) {
  EndLeftoverRunners(desktop);
  // A runner of an earlier run lost its window with that run's background window and
  // makes a new one only once it sees ours, so it comes after this first look: it is
  // ended when it comes. Runners we start are ours and stay.
  desktop.WatchDesktopWindowsOfClass(kRunnerWindowClass, [&desktop] { EndLeftoverRunners(desktop); });
}

}  // namespace quor
