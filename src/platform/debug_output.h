#pragma once

#include <string_view>

namespace quor::platform {

// The system's channel for developer diagnostics (stderr on Linux, the debugger on Windows).
void WriteDebugOutput(std::string_view text);

// Whether diagnostics are wanted at all, decided once. A debugger's channel costs nothing
// when nobody listens; stderr of a program started by the session ends up in the journal,
// so there the lines are only written when asked for.
bool DebugOutputWanted();

}  // namespace quor::platform
