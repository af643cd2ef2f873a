#pragma once

#include <cairo/cairo.h>

#include <chrono>
#include <memory>
#include <string>

#include "arguments.h"

namespace lw {

// Where the wallpaper is drawn: a window in the host's background window on X11
// (desktop_window.cpp), a background-layer surface of our own on Wayland (layer_window.cpp).
// The drawing loop sees only this.
class WallpaperWindow {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WallpaperWindow() = default;

  // The display connection's descriptor, to poll for its events.
  virtual int Fd() const = 0;
  // Reads every pending event and does the checks that are due. False once the wallpaper
  // can no longer be shown (the connection ended, the surface was taken away); the reason
  // has been written to standard error.
  virtual bool ProcessEvents(Clock::time_point now) = 0;
  // When the next check is due without an event (for the poll time-out).
  virtual Clock::time_point NextCheck() const = 0;

  // Nothing to draw: nobody can see the wallpaper now.
  virtual bool Covered() const = 0;
  // A frame drawn now would be shown at once. False while the display has not asked for
  // the next one: the loop waits for its event instead of drawing frames nobody sees.
  virtual bool ReadyForFrame() const { return true; }
  // Something asks for a full repaint (exposed, resized, made anew).
  virtual bool TakeDamage() = 0;

  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // Draw one whole frame into the returned context, then Present.
  virtual cairo_t* BeginFrame() = 0;
  virtual void Present() = 0;
};

// The window for this session: on Wayland with layer-shell a surface of our own, else one
// on the X display. Null with the reason in `error`.
std::unique_ptr<WallpaperWindow> OpenWallpaperWindow(const MonitorChoice& choice, const std::string& title,
                                                     std::string& error);

}  // namespace lw
