// Which desktop layer a session gets: a Wayland session uses its compositor even when
// XWayland also offers a DISPLAY (an X11 window there is an ordinary window, not a
// wallpaper); GNOME's compositor, without layer-shell, gets still pictures through its own
// background setting; an X11 session, or another compositor without layer-shell, uses X11.
#include <cstdlib>

#include "common/debug_log.h"
#include "platform/desktop.h"
#include "platform/gnome/desktop_gnome.h"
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
    if (IsGnomeSession()) {
      if (auto desktop = OpenGnomeDesktop(OpenWaylandOutputs())) {
        DebugLog("Desktop layer: GNOME on Wayland (still pictures through its background setting).\n");
        return desktop;
      }
    }
    DebugLog("Desktop layer: the Wayland compositor cannot show a wallpaper; trying X11.\n");
  }
  return OpenX11Desktop();
}

}  // namespace quor::platform
