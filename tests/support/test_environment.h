#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace quor::test {

// Folder of the process-wide crash reporter during tests.
std::filesystem::path& CrashDatabase();

// The events stored in a crash database, oldest file name first.
std::vector<nlohmann::json> ReadEvents(const std::filesystem::path& folder);

// The process-wide reporter's events so far; the folder is emptied.
std::vector<nlohmann::json> TakeCrashEvents();

}  // namespace quor::test
