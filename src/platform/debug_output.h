#pragma once

#include <string_view>

namespace quor::platform {

// Debug lines are for developers; warnings (something failed, something the user may need to
// act on) also reach a user who started the program from a terminal; a fatal line is always
// written.
enum class LogLevel { Debug, Warning, Fatal };

// The system's channel for developer diagnostics (stderr on Linux, the debugger on Windows).
void WriteDebugOutput(std::string_view text, LogLevel level);

// Whether lines of this level are wanted at all, decided once. A debugger's channel costs
// nothing when nobody listens; stderr of a program started by the session ends up in the
// journal, so there the lines are only written when asked for.
bool DebugOutputWanted(LogLevel level);

}  // namespace quor::platform
