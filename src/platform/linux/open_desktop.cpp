// Which desktop layer a session gets: a Wayland session uses its compositor even when
// XWayland also offers a DISPLAY (an X11 window there is an ordinary window, not a
// wallpaper); an X11 session, or a compositor without layer-shell, uses X11.
#include <cstdlib>

#include "common/debug_log.h"
#include "platform/desktop.h"
#include "platform/linux/desktop_x11.h"
#include "platform/wayland/desktop_wayland.h"

namespace quor::platform {

std::unique_ptr<Desktop> OpenDesktop() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    if (auto desktop = OpenWaylandDesktop()) {
      DebugLog("Desktop layer: Wayland (layer-shell).\n");
      return desktop;
    }
    DebugLog("Desktop layer: the Wayland compositor cannot show a wallpaper; trying X11.\n");
  }
  return OpenX11Desktop();
}

}  // namespace quor::platform
