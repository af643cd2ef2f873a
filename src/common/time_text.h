#pragma once

#include <string>

namespace quor {

// The current time in UTC as "2026-12-15T08:34:40Z".
std::string UtcTimestamp();

}  // namespace quor
