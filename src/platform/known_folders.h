#pragma once

#include <filesystem>
#include <optional>

namespace quor::platform {

enum class KnownFolder {
  RoamingAppData,  // per-user settings
  LocalAppData,    // per-user data that stays on this machine
  CommonAppData,   // shared by all users
};

// Empty when the system cannot say where the folder is.
std::optional<std::filesystem::path> GetKnownFolder(KnownFolder folder);

// Full path of the running executable.
std::filesystem::path GetExecutablePath();

}  // namespace quor::platform
