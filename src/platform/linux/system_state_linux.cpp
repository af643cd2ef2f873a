// Power from the kernel's power-supply class (what UPower itself reads); programs from /proc.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/system_state.h"

namespace quor::platform {
namespace {

namespace fs = std::filesystem;

// Bounds both directory walks below, but differently: the supply walk counts entries visited, the
// process walk counts names collected.
constexpr std::size_t kMostEntries = 4096;

// A missing or unreadable file gives an empty string, and so does a line over 64 characters, so
// callers compare the result without an error check.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line.size() > 64 ? std::string() : line;
}

}  // namespace

std::optional<bool> OnBatteryPower(const fs::path& root) {
  const fs::path folder = root.empty() ? fs::path("/sys/class/power_supply") : root;
  bool mainsSeen = false, mainsOnline = false, batterySeen = false, discharging = false;
  std::error_code error;
  std::size_t seen = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end && ++seen < kMostEntries; it.increment(error)) {
    const std::string type = FirstLine(it->path() / "type");
    if (type == "Mains" || type == "USB") {
      mainsSeen = true;
      mainsOnline = mainsOnline || FirstLine(it->path() / "online") == "1";
    } else if (type == "Battery" && FirstLine(it->path() / "scope") != "Device") {
      // Batteries of a mouse or a keyboard ("Device" scope) power nothing of ours.
      batterySeen = true;
      discharging = discharging || FirstLine(it->path() / "status") == "Discharging";
    }
  }
  // An online supply outweighs a battery that reports "Discharging", so this test has to come
  // first.
  if (mainsOnline) return false;
  if (discharging || (mainsSeen && batterySeen)) return true;  // unplugged, even with a full battery
  // Nothing to decide on, for example a lone battery reporting "Full" with no mains entry, or no
  // folder to read.
  return std::nullopt;
}

std::vector<std::string> RunningProgramNames(bool thisUserOnly) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end && names.size() < kMostEntries;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat info {};
    // A process that ended since the listing fails the stat and is skipped.
    if (thisUserOnly && (::stat(it->path().c_str(), &info) != 0 || info.st_uid != ::getuid())) continue;
    // The kernel cuts comm to 15 characters, so longer names come out shortened. A name appears
    // once per process, duplicates included.
    std::string name = FirstLine(it->path() / "comm");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the cast would turn into a huge number; 0 stands for
  // unknown.
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

}  // namespace quor::platform
