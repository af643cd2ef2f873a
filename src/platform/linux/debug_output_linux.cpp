#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/debug_output.h"

namespace quor::platform {

void WriteDebugOutput(std::string_view text, LogLevel level) {
  if (level != LogLevel::Fatal && !DebugOutputWanted(level)) return;
  // One write per line where possible, so lines from several threads do not mix.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

bool DebugOutputWanted(LogLevel level) {
  // QUOR_DEBUG_OUTPUT=1 asks for every line anywhere (a log file), QUOR_DEBUG_OUTPUT=0
  // silences them all. Unset, a terminal is a user watching: the internal lines would drown
  // the few that matter to them, so it gets warnings only.
  enum class Wanted { None, Warnings, All };
  static const Wanted wanted = [] {
    const char* setting = std::getenv("QUOR_DEBUG_OUTPUT");
    if (setting != nullptr && *setting != '\0') return std::string_view(setting) != "0" ? Wanted::All : Wanted::None;
    return ::isatty(STDERR_FILENO) == 1 ? Wanted::Warnings : Wanted::None;
  }();
  return level == LogLevel::Fatal || wanted == Wanted::All || (wanted == Wanted::Warnings && level == LogLevel::Warning);
}

}  // namespace quor::platform
