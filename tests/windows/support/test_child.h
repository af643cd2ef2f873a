#pragma once

#include <filesystem>

#include "platform/known_folders.h"

namespace quor::test {

// The child program the Windows tests start (support/test_child.cpp), built beside them.
inline std::filesystem::path TestChildPath() {
  return platform::GetExecutablePath().parent_path() / "quor_windows_test_child.exe";
}

}  // namespace quor::test
