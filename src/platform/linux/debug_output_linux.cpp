#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/debug_output.h"

namespace quor::platform {

void WriteDebugOutput(std::string_view text) {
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

bool DebugOutputWanted() {
  // A terminal is a developer watching; QUOR_DEBUG_OUTPUT=1 asks for the lines anywhere
  // (a log file), QUOR_DEBUG_OUTPUT=0 silences them even on a terminal.
  static const bool wanted = [] {
    const char* setting = std::getenv("QUOR_DEBUG_OUTPUT");
    if (setting != nullptr && *setting != '\0') return std::string_view(setting) != "0";
    return ::isatty(STDERR_FILENO) == 1;
  }();
  return wanted;
}

}  // namespace quor::platform
