/*
 * Fills the settings page from the wallpaper's definition and values and routes each edit back to
 * it; without a configuration, it shows a message box if there is a shell.
 */
#include "configurator/config_window.h"

#include "wallpaper/wallpaper.h"

namespace quor {

void ConfigWindow::Show() {
  if (!wallpaper_.HasConfig()) {
    if (shell_) shell_->ShowMessage(kNoConfigMessage, kNoConfigCaption, platform::MessageIcon::Information);
    return;
  }
  ConfigView view = BuildConfigView(wallpaper_.ConfigDefinition(), wallpaper_.ConfigValues());
  view.wallpaperName = wallpaper_.CurrentWallpaper().name;
  view_.Show(view, [this](const nlohmann::json& update) { wallpaper_.UpdateConfig(update); });
}

}  // namespace quor
