/*
 * Finds the per-user and system data folders and the program's own path. Each per-user lookup
 * tries its XDG variable first and falls back to a fixed subfolder of the home folder, which comes
 * from HOME or else the user database. If no home folder is found either, the caller gets nothing.
 * Results are only computed: no folder is created or checked for existence.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/system.h"

namespace quor::platform {
namespace {

// XDG says relative values are invalid and must be ignored.
std::optional<std::filesystem::path> AbsoluteFromEnv(const char* name) {
  const char* value = std::getenv(name);
  // Testing the first character covers an empty value too: its first character is the terminator,
  // so it counts as unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> HomeFolder() {
  if (auto home = AbsoluteFromEnv("HOME")) return home;
  // No HOME (started by a service manager): ask the user database.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    // pw_dir points into buffer, so the path must copy it before the function returns.
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> UnderHome(const char* relative) {
  auto home = HomeFolder();
  if (!home) return std::nullopt;
  return *home / relative;
}

}  // namespace

std::optional<std::filesystem::path> GetKnownFolder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      if (auto path = AbsoluteFromEnv("XDG_CONFIG_HOME")) return path;
      return UnderHome(".config");
    case KnownFolder::LocalAppData:
      if (auto path = AbsoluteFromEnv("XDG_DATA_HOME")) return path;
      return UnderHome(".local/share");
    case KnownFolder::CommonAppData: {
      // The first absolute entry of XDG_DATA_DIRS, with the standard default.
      const char* dirs = std::getenv("XDG_DATA_DIRS");
      std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
      std::size_t start = 0;
      while (start <= list.size()) {
        // Without a further colon, find gives npos, which min cuts to the list's length.
        // "share:/opt" gives "share" (0 to 5), skipped as relative, then "/opt" (6 to 10).
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string entry = list.substr(start, end - start);
        if (!entry.empty() && entry[0] == '/') return std::filesystem::path(entry);
        start = end + 1;
      }
      return std::filesystem::path("/usr/local/share");
    }
  }
  return std::nullopt;
}

std::filesystem::path GetExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace quor::platform
