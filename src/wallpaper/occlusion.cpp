/*
 * Decides from window rectangles how much of the wallpaper can still be seen. One check cuts
 * opaque windows out of an area's on-screen regions, so several windows can hide it together;
 * another asks whether a single window spans a monitor, and the fullscreen decision combines those
 * answers by display mode. Windows must come top first, because each walk stops at the first
 * desktop window.
 */
#include "wallpaper/occlusion.h"

#include "wallpaper/region.h"

namespace quor {

bool IsAreaVisible(const Rect& area, int originX, int originY,
                   const std::vector<std::optional<Rect>>& monitors,
                   const std::vector<ScreenWindow>& windows) {
  const Rect onScreen{area.left + originX, area.top + originY, area.right + originX, area.bottom + originY};
  std::vector<Region> parts;
  for (const auto& monitor : monitors) {
    if (!monitor) continue;
    Region part(Intersect(*monitor, onScreen));
    if (!part.Empty()) parts.push_back(std::move(part));
  }
  // Without this return, the first opaque window would find no part left and the area would count
  // as hidden.
  if (parts.empty()) return true;

  for (const ScreenWindow& window : windows) {
    if (window.desktop) break;
    if (!window.visible || window.cloaked || window.translucent) continue;
    bool anyVisible = false;
    for (Region& part : parts) {
      if (!part.Empty()) part.Subtract(window.frame);
      anyVisible = anyVisible || !part.Empty();
    }
    if (!anyVisible) return false;
  }
  return true;
}

std::vector<bool> MonitorsCoveredWhole(const MonitorLayout& layout, const std::vector<ScreenWindow>& windows) {
  std::vector<bool> covered(layout.monitors.size(), false);
  for (const ScreenWindow& window : windows) {
    if (window.desktop) break;
    if (!window.visible || window.cloaked || window.translucent) continue;
    for (std::size_t i = 0; i < layout.monitors.size(); ++i) {
      const auto& monitor = layout.monitors[i];
      if (!monitor || monitor->Width() <= 0 || monitor->Height() <= 0) continue;
      // Windows side by side do not add up: 0 to 960 and 960 to 1920 leave a 1920 wide monitor
      // uncovered.
      if (window.frame.left <= monitor->left && window.frame.top <= monitor->top &&
          window.frame.right >= monitor->right && window.frame.bottom >= monitor->bottom) {
        covered[i] = true;
      }
    }
  }
  return covered;
}

bool FullscreenCovers(DisplayMode mode, const MonitorLayout& layout, const std::vector<ScreenWindow>& windows,
                      bool anyMonitor) {
  const auto covered = MonitorsCoveredWhole(layout, windows);
  bool any = false, all = true, seen = false;
  for (std::size_t i = 0; i < layout.monitors.size(); ++i) {
    const auto& monitor = layout.monitors[i];
    if (!monitor) continue;
    // Taken before the Main filter, so a covered secondary monitor still counts for `anyMonitor`.
    any = any || covered[i];
    const bool primary = monitor->left == layout.primaryLeft && monitor->top == layout.primaryTop;
    if (mode == DisplayMode::Main && !primary) continue;
    seen = true;
    all = all && covered[i];
  }
  // `all` starts out true, so `seen` keeps a layout without a matching monitor from counting as
  // covered.
  return anyMonitor ? any : (seen && all);
}

}  // namespace quor
