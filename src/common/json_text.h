#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quor {

// The compact text every message, event and report is sent or stored as: no spaces, UTF-8
// as is, and a malformed UTF-8 byte replaced rather than failing the whole document.
inline std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Deepest nesting accepted from outside (socket, settings, manifests, game files). Printing
// and copying a document recurse once per level, so a deeper one could end the program on a
// thread's stack; nothing we read legitimately comes near this.
inline constexpr int kMaxJsonDepth = 128;

struct ParsedJson {
  // The whole document; after a failure, what was built before the error (members started
  // before it are present with what was read of their values).
  nlohmann::json value;
  std::string error;  // empty on success, else the parser's description
  bool ok() const { return error.empty(); }
};

enum class TrailingText { Refuse, Ignore };

// Parses text that came from outside. Nesting deeper than `maxDepth` fails before the
// deeper levels are built.
ParsedJson ParseOutsideJson(std::string_view text, TrailingText trailing = TrailingText::Refuse,
                            int maxDepth = kMaxJsonDepth);

// The same for a text that may name numbers beyond the range of a double (1e400): such a
// number reads as the largest finite value of its sign instead of failing the document.
ParsedJson ParseOutsideJsonLenient(std::string_view text, TrailingText trailing = TrailingText::Refuse,
                                   int maxDepth = kMaxJsonDepth);

// The nesting depth of a built value (a scalar is 0, [] and {} are 1), stopping early once
// it exceeds `limit`; for values that reach us already built.
int JsonDepth(const nlohmann::json& value, int limit = kMaxJsonDepth);

}  // namespace quor
