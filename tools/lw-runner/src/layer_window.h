#pragma once

#include <memory>
#include <string>

#include "arguments.h"
#include "wallpaper_window.h"

namespace lw {

// The host sets this to the output (its wl_output / xdg-output name) a runner it starts on
// Wayland draws on; without it the -monitor choice picks among the compositor's outputs.
inline constexpr const char* kOutputVariable = "QUOR_WAYLAND_OUTPUT";

// The wallpaper on Wayland: a wlr layer-shell surface of our own on the background layer of
// one output, below every window; it takes no input and reserves no space. The host takes
// its own surfaces away once we are up (compositors differ in how they stack two surfaces
// of one layer). Frames go through two wl_shm buffers and are drawn
// only when the compositor asks for one (a frame callback), so a hidden output costs nothing.
//
// Null with `error` set when there is no such output or the surface cannot be made; null
// with `error` empty when the compositor does not answer or offers no layer-shell, so the
// caller may try X11.
std::unique_ptr<WallpaperWindow> OpenLayerWindow(const MonitorChoice& choice, std::string& error);

}  // namespace lw
