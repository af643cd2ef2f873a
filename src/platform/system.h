#pragma once

#include <string_view>

namespace quor::platform {

// Ends the process at once with a short message for the user; nothing else runs.
[[noreturn]] void FatalAppExit(std::string_view message);

// "linux" or "windows": the platform name reported to services.
std::string_view PlatformName();

}  // namespace quor::platform
