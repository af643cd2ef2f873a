#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where the Linux telemetry backends (the WMI classes, amdgpu adapters) read the system.
// The program uses the real one; tests point it at a fake /proc and /sys tree.
namespace quor::platform {

struct DiskSpace {
  std::uint64_t size = 0;       // bytes
  std::uint64_t available = 0;  // bytes free for ordinary users
};

struct SystemTree {
  std::filesystem::path root = "/";
  // Sizes of the filesystem mounted at a path (under `root`); nothing when it cannot be
  // asked. Empty: statvfs.
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> diskSpace;
  // Time of a sample, for rates between samples. Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Replaces the tree every later query reads and forgets the samples taken so far (the
// processor load and network rates start again).
void UseSystemTree(SystemTree tree);

// The tree in use and its generation (which changes with every UseSystemTree).
SystemTree CurrentSystemTree(std::uint64_t* generation = nullptr);

// Reading the tree's small text files.
std::optional<std::string> ReadSystemText(const std::filesystem::path& path);
std::string TrimBlanks(std::string_view text);
// The whole text (blanks around it aside) as a decimal number.
std::optional<std::int64_t> ParseInteger(std::string_view text);
std::optional<double> ParseDecimal(std::string_view text);
std::optional<std::int64_t> ReadInteger(const std::filesystem::path& path);

}  // namespace quor::platform
