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

}  // namespace quor
