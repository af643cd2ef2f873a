/*
 * Keeps a set of pixels as rectangles that do not overlap. Subtract replaces each rectangle the
 * cut touches with up to four pieces, and since these are disjoint too, Area can simply add them
 * up.
 */
#include "wallpaper/region.h"

#include <algorithm>

namespace quor {

bool IsEmpty(const Rect& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

// Rectangles that do not meet give an inverted result, so test it with IsEmpty before use.
Rect Intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

Region::Region(const Rect& rect) {
  if (!IsEmpty(rect)) rects_.push_back(rect);
}

void Region::Subtract(const Rect& cut) {
  std::vector<Rect> left;
  left.reserve(rects_.size() + 4);
  for (const Rect& r : rects_) {
    const Rect overlap = Intersect(r, cut);
    if (IsEmpty(overlap)) {
      left.push_back(r);
      continue;
    }
    // What remains of r: a band above and below the cut, and the parts beside it.
    const Rect pieces[] = {
        {r.left, r.top, r.right, overlap.top},
        {r.left, overlap.bottom, r.right, r.bottom},
        {r.left, overlap.top, overlap.left, overlap.bottom},
        {overlap.right, overlap.top, r.right, overlap.bottom},
    };
    for (const Rect& piece : pieces) {
      // Cutting 40..60 both ways from a 100 x 100 square leaves 4000 + 4000 + 800 + 800 = 9600
      // pixels.
      if (!IsEmpty(piece)) left.push_back(piece);
    }
  }
  rects_ = std::move(left);
}

long long Region::Area() const {
  long long area = 0;
  for (const Rect& r : rects_) area += static_cast<long long>(r.Width()) * r.Height();
  return area;
}

}  // namespace quor
