#pragma once

#include <memory>

#include "platform/desktop.h"

namespace quor::platform {

// The desktop of the Wayland compositor WAYLAND_DISPLAY names: a background-layer surface
// on each output (wlr layer-shell). Null when no compositor answers, or when it offers no
// layer-shell (GNOME): the caller then tries X11. `socket`: a name or path in place of
// WAYLAND_DISPLAY's.
std::unique_ptr<Desktop> OpenWaylandDesktop(const char* socket = nullptr);

// The same compositor's outputs and windows only, for any compositor that answers: no
// surface is made and nothing drawn (Monitors, WindowsTopFirst and display changes work).
std::unique_ptr<Desktop> OpenWaylandOutputs(const char* socket = nullptr);

}  // namespace quor::platform
