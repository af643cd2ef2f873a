#include <unistd.h>

#include <string>

#include "common/product.h"
#include "platform/debug_output.h"
#include "platform/system.h"

namespace quor::platform {

void FatalAppExit(std::string_view message) {
  std::string line = std::string(product::kName) + ": " + std::string(message) + "\n";
  WriteDebugOutput(line);
  ::_exit(1);
}

std::string_view PlatformName() { return "linux"; }

std::string_view RunnerExecutableName() { return "lw-runner"; }
std::string_view RunnerDownloadUrlKey() { return "linux"; }
std::filesystem::path RuntimeRunnerRelativePath() { return "linux/x64/Runner"; }
std::string_view StartWithSystemLabel() { return "Start on login"; }

}  // namespace quor::platform
