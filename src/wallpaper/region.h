#pragma once

#include <vector>

#include "wallpaper/display_mode.h"

namespace quor {

bool IsEmpty(const Rect& rect);
Rect Intersect(const Rect& a, const Rect& b);

// A set of pixels kept as disjoint rectangles: enough for "what is left of this monitor
// after the windows above it", without the system's region objects.
class Region {
 public:
  Region() = default;
  explicit Region(const Rect& rect);

  void Subtract(const Rect& rect);
  bool Empty() const { return rects_.empty(); }
  long long Area() const;
  const std::vector<Rect>& Rects() const { return rects_; }

 private:
  std::vector<Rect> rects_;
};

}  // namespace quor
