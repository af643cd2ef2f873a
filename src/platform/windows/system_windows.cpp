#include <windows.h>

#include <string>

#include "common/product.h"
#include "platform/debug_output.h"
#include "platform/system.h"
#include "platform/windows/win32_common.h"

// <windows.h> names FatalAppExitW so; the port's function keeps its own name.
#undef FatalAppExit

namespace quor::platform {

void FatalAppExit(std::string_view message, std::string_view advice) {
  std::string line = std::string(product::kName) + ": " + std::string(message) + "\n";
  if (!advice.empty()) line += std::string(product::kName) + ": " + std::string(advice) + "\n";
  WriteDebugOutput(line, LogLevel::Fatal);
  // Shows the message and ends the process once the user has read it.
  ::FatalAppExitW(0, win32::Widen(message).c_str());
  ::ExitProcess(1);  // not reached
}

// After the two-argument form: the port header's declarations were renamed by <windows.h>'s
// macro in this file, so only what is defined here is seen.
void FatalAppExit(std::string_view message) { FatalAppExit(message, {}); }

std::string_view PlatformName() { return "windows"; }

std::string_view RunnerExecutableName() { return "lw-runner.exe"; }
std::string_view RunnerDownloadUrlKey() { return "win"; }
std::filesystem::path RuntimeRunnerRelativePath() { return std::filesystem::path(L"windows\\x64\\Runner.exe"); }
std::string_view StartWithSystemLabel() { return "Start with Windows"; }

}  // namespace quor::platform
