#pragma once

#include <string_view>

namespace quor::platform {

// The system's channel for developer diagnostics (stderr on Linux, the debugger on Windows).
void WriteDebugOutput(std::string_view text);

}  // namespace quor::platform
