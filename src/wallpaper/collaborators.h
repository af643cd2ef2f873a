#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "wallpaper/display_mode.h"
#include "wallpaper/wallpaper_info.h"

// What the wallpaper controller drives, each as narrow as the controller needs it. The
// desktop layer, the configurator and the runner download implement them; tests fake them.
namespace quor {

// The window behind the desktop icons that images and videos are drawn into.
class IBackgroundWindow {
 public:
  virtual ~IBackgroundWindow() = default;
  // Shows the window over the area the mode covers.
  virtual void Position(DisplayMode mode) = 0;
  virtual void Hide() = 0;
  // Back to plain black.
  virtual void Invalidate() = 0;
  // The monitors as the system lists them now.
  virtual MonitorLayout Monitors() = 0;
  // Made anew after the monitors changed.
  virtual void Recreate() = 0;
};

// Draws still images and plays videos into areas of the background window.
class IMediaPlayer {
 public:
  virtual ~IMediaPlayer() = default;
  // False when nothing could be shown (the file is missing, unreadable or does not
  // decode); the user has been told, naming the file.
  virtual bool Show(const WallpaperInfo& info, const std::vector<MediaArea>& areas) = 0;
  // Ends every playback thread and waits for them.
  virtual void StopAll() = 0;
  // Paused videos keep their last frame on the screen and wait without waking; playing
  // again starts their clock afresh. Holds for videos shown later too.
  virtual void SetPaused(bool /*paused*/) {}
};

// The system's own desktop picture.
class ISystemPicture {
 public:
  virtual ~ISystemPicture() = default;
  // An empty path removes the picture.
  virtual bool SetSystemPicture(const std::filesystem::path& image) = 0;
};

class IConfigurator {
 public:
  virtual ~IConfigurator() = default;
  virtual void Hide() = 0;
};

class IRunnerDownload {
 public:
  virtual ~IRunnerDownload() = default;
  // Fetches the runner for `info` to `target` and applies `info` once it is trusted. False
  // when the download could not be started.
  virtual bool StartRunnerDownload(const WallpaperInfo& info, const std::filesystem::path& target) = 0;
};

class IRunnerLauncher {
 public:
  virtual ~IRunnerLauncher() = default;
  // `environment`: "NAME=value" entries the runner gets besides ours.
  virtual std::unique_ptr<platform::Process> Launch(const WallpaperInfo& info, std::string_view monitor,
                                                    const std::vector<std::string>& environment) = 0;
};

}  // namespace quor
