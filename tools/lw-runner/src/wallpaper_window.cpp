#include "wallpaper_window.h"

#include <cstdlib>

#include "desktop_window.h"
#include "layer_window.h"

namespace lw {

std::unique_ptr<WallpaperWindow> OpenWallpaperWindow(const MonitorChoice& choice, const std::string& title,
                                                     std::string& error) {
  // A Wayland session whose compositor has no layer-shell (GNOME) may still offer X11
  // through XWayland: the window is then tried there, as in an X11 session.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0') {
    if (auto window = OpenLayerWindow(choice, error)) return window;
    if (!error.empty()) return nullptr;
  }
  return DesktopWindow::Open(choice, title, error);
}

}  // namespace lw
