#include <unistd.h>

#include <cerrno>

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

}  // namespace quor::platform
