#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/process.h"
#include "wallpaper/wallpaper_info.h"


// Starting live wallpapers: choosing the runner executable, its command line, and ending
// runners left behind by an earlier run.
namespace quor {

inline constexpr const char* kRunnerWindowClass = "KKTessaryKK";

// True for one plain folder name: not empty, not "." or "..", no separator. Outside text
// (a runner version from a manifest) becomes part of a path only when it is one.
bool IsPlainPathSegment(std::string_view text);

// <data folder>/Runners/<version>/lw-runner; nothing when the version is not a plain name.
std::optional<std::filesystem::path> DownloadedRunnerPath(std::string_view runnerVersion);

// lw-runner beside the program.
std::filesystem::path DefaultRunnerPath();

// The executable for `info`, first match wins: the "runnerPath" setting, the downloaded
// runner of the package's version, the development build's runner, the default runner.
// Nothing when the package's runner version is refused.
std::optional<std::filesystem::path> ChooseRunnerExecutable(const WallpaperInfo& info);

// `info` is drawn by our own runner, the default one: the only one that can draw on a
// desktop that does not host runners' windows (Wayland), where others know only X11.
bool RunsOnOwnRunner(const WallpaperInfo& info);

// The runner's command line as text (what crash reports show):
// -wallpaper -game "<path>" -monitor <main|span|index>
std::string RunnerCommandLine(const WallpaperInfo& info, std::string_view monitor);

// The same as an argument vector, one argument per element, no quoting.
std::vector<std::string> RunnerArguments(const WallpaperInfo& info, std::string_view monitor);

// Chooses the runner, records it in the crash extras and starts it for `monitor` ("main",
// "span" or a monitor index), with `environment` ("NAME=value") added to ours. Null when it
// could not be started.
std::unique_ptr<platform::Process> LaunchRunner(const WallpaperInfo& info, std::string_view monitor,
                                                const std::vector<std::string>& environment = {});

// Ends the owners of runner windows in our background window that this program did not
// start (left over from a run of the program that ended abnormally): those there now, and
// from now on those that come. Never this process, never an unknown owner, each owner
// once per look. Runner windows elsewhere on the desktop are left alone.
void SweepLeftoverRunners(platform::Desktop& desktop);

}  // namespace quor
