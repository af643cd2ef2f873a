#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/debug_output.h"

namespace quor::platform {
namespace {

// Standard error is written when someone reads it: every line with QUOR_DEBUG_OUTPUT=1 (a
// log file, the tests), warnings only on a console (a user watching); QUOR_DEBUG_OUTPUT=0
// silences everything. A program started by the session has no standard error at all.
enum class Setting { Unset, On, Off };

Setting EnvironmentSetting() {
  const char* setting = std::getenv("QUOR_DEBUG_OUTPUT");
  if (setting == nullptr || *setting == '\0') return Setting::Unset;
  return std::string_view(setting) == "0" ? Setting::Off : Setting::On;
}

HANDLE StandardErrorWanted(LogLevel level) {
  const HANDLE always = ::GetStdHandle(STD_ERROR_HANDLE);
  if (level == LogLevel::Fatal && always != nullptr && always != INVALID_HANDLE_VALUE) return always;
  static const bool console = [] {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetFileType(error) == FILE_TYPE_CHAR;
  }();
  static const HANDLE handle = [] {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return HANDLE{nullptr};
    switch (EnvironmentSetting()) {
      case Setting::On: return error;
      case Setting::Off: return HANDLE{nullptr};
      case Setting::Unset: return console ? error : HANDLE{nullptr};
    }
    return HANDLE{nullptr};
  }();
  if (handle != nullptr && EnvironmentSetting() == Setting::Unset && level == LogLevel::Debug) return nullptr;
  return handle;
}

}  // namespace

void WriteDebugOutput(std::string_view text, LogLevel level) {
  if (level != LogLevel::Fatal && !DebugOutputWanted(level)) return;
  const std::string line(text);  // the debugger's channel takes a terminated string
  ::OutputDebugStringA(line.c_str());
  if (const HANDLE error = StandardErrorWanted(level); error != nullptr) {
    // One write per line, so lines from several threads do not mix.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteFile(error, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
  }
}

bool DebugOutputWanted(LogLevel /*level*/) {
  // The debugger's channel costs next to nothing when nobody listens, and a developer may
  // attach one at any time: lines are wanted unless switched off.
  static const bool wanted = EnvironmentSetting() != Setting::Off;
  return wanted;
}

}  // namespace quor::platform
