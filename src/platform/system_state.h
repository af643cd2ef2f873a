#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the pause rules look at: the power source and the programs that run.
namespace quor::platform {

// True on battery, false on mains power; nothing when the machine says neither (no power
// supply information). `root` replaces the system's own source where it has one (tests).
std::optional<bool> OnBatteryPower(const std::filesystem::path& root = {});

// The names of the running processes, as the system names their programs ("steam",
// "game.exe"): of every user, or of this user alone (Windows: this logon session); at most a
// few thousand.
std::vector<std::string> RunningProgramNames(bool thisUserOnly = false);

}  // namespace quor::platform
