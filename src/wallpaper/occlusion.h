#pragma once

#include <optional>
#include <vector>

#include "wallpaper/display_mode.h"

namespace quor {

// A top-level window as the occlusion check sees it, in screen coordinates.
struct ScreenWindow {
  Rect frame;                 // the window with its frame
  bool visible = true;        // shown and not minimised
  bool cloaked = false;       // on another workspace
  bool translucent = false;   // less than fully opaque
  bool desktop = false;       // our background window or the icon host: the walk ends here
};

// Whether any part of `area` (background-window coordinates; the window's top-left corner
// is at `origin` on the screen) that lies on a monitor is not covered by an opaque window
// above the desktop. `windows` are listed from the top of the stack down. An area that
// meets no monitor counts as visible.
bool IsAreaVisible(const Rect& area, int originX, int originY,
                   const std::vector<std::optional<Rect>>& monitors,
                   const std::vector<ScreenWindow>& windows);

// For each monitor of `layout`: whether one opaque window above the desktop covers it whole
// (an application fullscreen there). A missing monitor is never covered.
std::vector<bool> MonitorsCoveredWhole(const MonitorLayout& layout, const std::vector<ScreenWindow>& windows);

// Whether the wallpaper cannot be seen for applications fullscreen: on every monitor it shows
// on (`anyMonitor` false: the primary in Main, every monitor otherwise), or on any monitor at
// all (`anyMonitor` true).
bool FullscreenCovers(DisplayMode mode, const MonitorLayout& layout, const std::vector<ScreenWindow>& windows,
                      bool anyMonitor);

}  // namespace quor
