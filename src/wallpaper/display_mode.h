#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a wallpaper uses several monitors, and the areas and runners each mode needs.
namespace quor {

enum class DisplayMode : std::int32_t { Main = 0, Mirror = 1, Span = 2 };

// "main", "mirror" or "span".
std::string_view DisplayModeText(DisplayMode mode);

// The stored text: "main" and "mirror" are themselves, any other non-empty text is Span;
// nothing for an empty text (the mode stays as it is).
std::optional<DisplayMode> ParseDisplayMode(std::string_view text);

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The monitors as the system lists them, in its order. A monitor whose information cannot
// be read has no rectangle; it keeps its index.
struct MonitorLayout {
  std::vector<std::optional<Rect>> monitors;  // in desktop coordinates
  std::int32_t primaryWidth = 0;
  std::int32_t primaryHeight = 0;
  // Where the primary monitor starts: (0, 0) on Windows by definition, anywhere on X11.
  std::int32_t primaryLeft = 0;
  std::int32_t primaryTop = 0;
  Rect virtualScreen;  // bounding rectangle of all monitors, desktop coordinates
};

// Where the background window goes, relative to the desktop worker (whose origin is the
// virtual screen's origin): over the primary monitor in Main, over everything otherwise.
Rect BackgroundPlacement(DisplayMode mode, const MonitorLayout& layout);

// The "-monitor" arguments of the runners to start: "main", "span", or one index per monitor.
std::vector<std::string> RunnerMonitorArguments(DisplayMode mode, const MonitorLayout& layout);

// One area of the background window to draw an image into or play a video in.
struct MediaArea {
  Rect area;  // background-window coordinates
  std::int32_t monitorIndex = 0;
  friend bool operator==(const MediaArea&, const MediaArea&) = default;
};

std::vector<MediaArea> MediaAreas(DisplayMode mode, const MonitorLayout& layout);

}  // namespace quor
