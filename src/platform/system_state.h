#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the pause rules and the runner watchdog look at: the power source, the programs that
// run, the machine's memory.
namespace quor::platform {

// True on battery, false on mains power; nothing when the machine says neither (no power
// supply information). `root` replaces the system's own source where it has one (tests).
std::optional<bool> OnBatteryPower(const std::filesystem::path& root = {});

// The names of the running processes, as the system names their programs ("steam",
// "game.exe"): of every user, or of this user alone (Windows: this logon session); at most a
// few thousand.
std::vector<std::string> RunningProgramNames(bool thisUserOnly = false);

// The machine's physical memory in bytes; 0 when unknown.
std::uint64_t PhysicalMemoryBytes();

}  // namespace quor::platform
