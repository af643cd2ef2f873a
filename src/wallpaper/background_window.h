#pragma once

#include <filesystem>

#include "platform/desktop.h"
#include "platform/shell.h"
#include "wallpaper/collaborators.h"

namespace quor {

// The window behind the desktop icons, over the desktop port.
class BackgroundWindow final : public IBackgroundWindow {
 public:
  explicit BackgroundWindow(platform::Desktop& desktop) : desktop_(desktop) {}

  // Ends the program when the window cannot be made.
  void Create();
  void Destroy();

  void Position(DisplayMode mode) override;
  void Hide() override;
  void Invalidate() override;
  MonitorLayout Monitors() override;
  void Recreate() override;

 private:
  platform::Desktop& desktop_;
};

// The system's desktop picture, covered by the image per monitor.
class SystemPicture final : public ISystemPicture {
 public:
  SystemPicture(platform::Desktop& desktop, platform::Shell* shell) : desktop_(desktop), shell_(shell) {}

  bool SetSystemPicture(const std::filesystem::path& image) override;
  // The tray's "Set as system wallpaper": a failure is shown to the user.
  void SetFromTray(const std::filesystem::path& image);

 private:
  platform::Desktop& desktop_;
  platform::Shell* shell_;
};

}  // namespace quor
