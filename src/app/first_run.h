#pragma once

#include <functional>
#include <string>

namespace quor {

// A first run is one whose settings are not an object or lack "startedBefore" (its value
// is never looked at). On a first run the settings are marked and `enableAutostart` is
// called; its result does not matter. Settings that are there but could not be read (an I/O
// error) make no first run. Returns whether this was a first run.
bool RunFirstRunStep(const std::function<void()>& enableAutostart);

// The stored user id; a new one is generated and stored when it is missing or empty.
std::string EnsureUserId();

}  // namespace quor
