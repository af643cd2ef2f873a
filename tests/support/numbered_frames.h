#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quor::test {

// A frame that shows its own number across the screen's width: a white stripe, the number's
// `bits` from the highest (white for 1), a black stripe, each 1/(bits + 2) of the width.
// The number read from one row of screen pixels (blue, green, red); nothing when the row
// shows no such frame (another window, black, a stripe half way between).
inline std::optional<int> NumberOnRow(const std::vector<std::array<std::uint8_t, 3>>& row, int bits) {
  const int stripes = bits + 2;
  const auto width = static_cast<int>(row.size());
  if (width < stripes) return std::nullopt;
  const auto bit = [&](int i) -> std::optional<bool> {
    const auto& pixel = row[static_cast<std::size_t>((2 * i + 1) * width / (2 * stripes))];
    const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
    if (level > 200) return true;
    if (level < 55) return false;
    return std::nullopt;
  };
  if (bit(0) != true || bit(stripes - 1) != false) return std::nullopt;
  int n = 0;
  for (int i = 1; i <= bits; ++i) {
    const auto value = bit(i);
    if (!value) return std::nullopt;
    n = (n << 1) | (*value ? 1 : 0);
  }
  return n;
}

}  // namespace quor::test
