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

}  // namespace quor
