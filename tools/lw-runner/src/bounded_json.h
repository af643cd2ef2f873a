#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace lw {

// Game files and the host's messages come from outside: nesting is bounded, because
// printing or copying a document recurses once per level.
inline constexpr int kMaxJsonDepth = 128;

// Throws std::exception (a parse error, a number out of range, or too deep a document).
inline nlohmann::json ParseBoundedJson(std::string_view text) {
  return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    // `depth` counts the levels already open around this one.
    if (opens && depth >= kMaxJsonDepth) throw std::length_error("JSON nested deeper than 128 levels");
    return true;
  });
}

}  // namespace lw
