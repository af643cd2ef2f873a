#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quor {

// The compact text every message, event and report is sent or stored as: no spaces, UTF-8
// as is, and a malformed UTF-8 byte replaced rather than failing the whole document.
inline std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quor
