#pragma once

#include <cstdint>
#include <string>

namespace quor {

// A random version-4 UUID text (8-4-4-4-12 lowercase hex digits), the anonymous user id.
std::string GenerateUserId();
// The same from a given seed, so the digit layout can be checked draw by draw.
std::string GenerateUserId(std::uint32_t seed);

}  // namespace quor
