/*
 * Turns JSON configuration values into the plain Look struct that the scenes draw with. ReadLook
 * sends each parameter through Lookup, which finds the value by JSON pointer and passes it to one
 * of the readers. A reader gives an empty optional for a missing value or a wrong kind, and that
 * emptiness moves the search on to the game's defaults and then to the constant in ReadLook.
 */
#include "settings_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

namespace lw {

namespace {

using nlohmann::json;

// The result points into `document`, so it holds only while that document lives unchanged.
const json* Find(const json& document, const json::json_pointer& pointer) {
  try {
    return document.contains(pointer) ? &document.at(pointer) : nullptr;
  } catch (const json::exception&) {
    return nullptr;  // a step on the way is not a container
  }
}

std::optional<double> AsNumber(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> AsColour(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();  // signed and unsigned alike
  const double d = value->get<double>();
  // The bound lies just below 2^63 (about 9.22e18); casting a larger double to a 64-bit integer
  // would be undefined.
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<bool> AsFlag(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // Numbers count by their whole part: 0.5 is false, 1 and -2 are true.
  if (value->is_number()) return std::trunc(value->get<double>()) != 0;
  return std::nullopt;
}

std::optional<std::string> AsText(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The value at the parameter's binding in `values`, else in the defaults.
template <typename Read>
auto Lookup(const GameFile& game, const json& values, const char* name, Read read) {
  const auto& pointer = game.bindings.at(name);
  auto found = read(Find(values, pointer));
  // This tests whether a value was found, not what it is, so a stored false or 0 is kept.
  if (!found) found = read(Find(game.defaults, pointer));
  return found;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

Colour ColourFromValue(std::int64_t value) {
  // Going through unsigned keeps the bit pattern of negative numbers: -1 becomes 0xFFFFFFFF,
  // white. For 0xFF2A1610 the result is red 16, green 22 and blue 42, each divided by 255.
  const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
  return {(bits & 0xFF) / 255.0, ((bits >> 8) & 0xFF) / 255.0, ((bits >> 16) & 0xFF) / 255.0};
}

Look ReadLook(const GameFile& game, const json& values) {
  Look look;
  const bool spectrum = game.scene == Scene::Spectrum;
  look.background = ColourFromValue(Lookup(game, values, "background", AsColour).value_or(0xFF2A1610));
  look.foreground = ColourFromValue(Lookup(game, values, "foreground", AsColour).value_or(0xFFE8C24F));
  look.accent = ColourFromValue(Lookup(game, values, "accent", AsColour).value_or(0xFF7A5CFF));
  look.title = Lookup(game, values, "title", AsText).value_or(game.name);
  look.showTitle = Lookup(game, values, "show_title", AsFlag).value_or(true);
  look.speed = std::clamp(Lookup(game, values, "speed", AsNumber).value_or(50.0), 1.0, 100.0);
  look.layout = Lower(Lookup(game, values, "layout", AsText).value_or(spectrum ? "bottom" : "grid"));
  if (spectrum) {
    // Clamping before the cast keeps the double within int range: 1000 gives 256, 10.7 gives 10.
    look.bars = static_cast<int>(std::clamp(Lookup(game, values, "bars", AsNumber).value_or(48.0), 4.0, 256.0));
  }
  return look;
}

}  // namespace lw
