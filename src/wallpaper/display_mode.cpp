/*
 * Turns a display mode and a monitor layout into the window's place, the runners' arguments and
 * the areas to draw into. MediaAreas counts from the corner of the window as BackgroundPlacement
 * puts it, so both need the same mode and layout.
 */
#include "wallpaper/display_mode.h"

namespace quor {

std::string_view DisplayModeText(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Main: return "main";
    case DisplayMode::Mirror: return "mirror";
    case DisplayMode::Span: return "span";
  }
  // Reached only by a value outside the enumerators.
  return "main";
}

std::optional<DisplayMode> ParseDisplayMode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text == "main") return DisplayMode::Main;
  if (text == "mirror") return DisplayMode::Mirror;
  // Matching is exact, so "Main" with a capital also ends up here.
  return DisplayMode::Span;
}

Rect BackgroundPlacement(DisplayMode mode, const MonitorLayout& layout) {
  const Rect& screen = layout.virtualScreen;
  if (mode == DisplayMode::Main) {
    // With screen.left at -1920 and a 1920 wide primary at 0, left is 1920 and right 3840.
    const std::int32_t left = layout.primaryLeft - screen.left;
    const std::int32_t top = layout.primaryTop - screen.top;
    return {left, top, left + layout.primaryWidth, top + layout.primaryHeight};
  }
  return {0, 0, screen.Width(), screen.Height()};
}

std::vector<std::string> RunnerMonitorArguments(DisplayMode mode, const MonitorLayout& layout) {
  switch (mode) {
    case DisplayMode::Main: return {"main"};
    case DisplayMode::Span: return {"span"};
    case DisplayMode::Mirror: break;
  }
  // Every listed monitor gets a runner, readable or not.
  std::vector<std::string> arguments;
  for (std::size_t index = 0; index < layout.monitors.size(); ++index) {
    arguments.push_back(std::to_string(index));
  }
  return arguments;
}

std::vector<MediaArea> MediaAreas(DisplayMode mode, const MonitorLayout& layout) {
  const Rect& screen = layout.virtualScreen;
  switch (mode) {
    case DisplayMode::Main:
      // Starts at 0, 0 because the window already sits on the primary monitor; adding its offset
      // would shift the picture twice.
      return {{{0, 0, layout.primaryWidth, layout.primaryHeight}, 0}};
    case DisplayMode::Span:
      return {{{0, 0, screen.Width(), screen.Height()}, 0}};
    case DisplayMode::Mirror: break;
  }
  std::vector<MediaArea> areas;
  for (std::size_t index = 0; index < layout.monitors.size(); ++index) {
    const auto& monitor = layout.monitors[index];
    if (!monitor) continue;  // unreadable: skipped, its index stays unused
    // The window spans the whole virtual screen here, so each area is offset from that screen's
    // corner.
    areas.push_back({{monitor->left - screen.left, monitor->top - screen.top,
                      monitor->right - screen.left, monitor->bottom - screen.top},
                     static_cast<std::int32_t>(index)});
  }
  return areas;
}

}  // namespace quor
