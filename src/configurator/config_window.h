#pragma once

#include "platform/config_window.h"
#include "platform/shell.h"
#include "wallpaper/collaborators.h"

namespace quor {

class Wallpaper;

// The settings page of the running live wallpaper, rebuilt from its definition and values
// on every Show; every edit goes through Wallpaper::UpdateConfig at once.
class ConfigWindow final : public IConfigurator {
 public:
  ConfigWindow(Wallpaper& wallpaper, platform::ConfigWindowView& view, platform::Shell* shell)
      : wallpaper_(wallpaper), view_(view), shell_(shell) {}

  void Show();
  void Hide() override { view_.Hide(); }

 private:
  Wallpaper& wallpaper_;
  platform::ConfigWindowView& view_;
  platform::Shell* shell_;
};

}  // namespace quor
