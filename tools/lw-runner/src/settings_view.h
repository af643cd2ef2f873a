#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "game_file.h"

namespace lw {

struct Colour {
  double red = 0, green = 0, blue = 0;  // 0..1
};

// A colour value as the configuration stores it: the 32-bit pattern 0xAABBGGRR (any JSON
// number; only its low 32 bits count), always drawn opaque.
Colour ColourFromValue(std::int64_t value);

// What the scenes draw with, read from the configuration values.
struct Look {
  Colour background;
  Colour foreground;
  Colour accent;
  std::string title;
  bool showTitle = true;
  double speed = 50;  // 1..100: how quickly the picture follows the data
  std::string layout;  // lower case
  int bars = 48;       // spectrum only
};

// Each parameter from `values` at its binding; when missing or of another kind, from the
// game's defaults; failing that, the scene's own choice.
Look ReadLook(const GameFile& game, const nlohmann::json& values);

}  // namespace lw
