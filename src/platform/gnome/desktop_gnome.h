#pragma once

#include <memory>

#include "platform/desktop.h"

namespace quor::platform {

// GNOME's desktop on Wayland: Mutter has no layer-shell, so no client surface can go below
// its windows. What it draws there is the picture GSettings names; a still picture is handed
// to that setting (the user's own is kept first and put back on hide, on exit, or at the next
// start after a crash). Nothing moves there: a video shows a still frame, live wallpapers are
// refused. `outputs`: the compositor's outputs and windows (OpenWaylandOutputs).
std::unique_ptr<Desktop> OpenGnomeDesktop(std::unique_ptr<Desktop> outputs);

// Whether this session is GNOME's (XDG_CURRENT_DESKTOP names it) and its background setting
// can be changed from here.
bool IsGnomeSession();

}  // namespace quor::platform
