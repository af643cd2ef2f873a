#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/system_tree.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace quor::test {

// The messages of the exception reports stored since the last call.
inline std::vector<std::string> TakeReportedExceptions() {
  std::vector<std::string> messages;
  for (const auto& event : TakeCrashEvents()) {
    messages.push_back(event["exception"]["values"][0]["value"].get<std::string>());
  }
  return messages;
}

// Points the Linux telemetry backends at a fake /proc and /sys tree in a temporary folder,
// with filesystem sizes and the sampling clock set by the test.
class FakeSystemTree : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeCrashEvents();
    platform::UseSystemTree({root_.path(),
                             [this](const std::filesystem::path& where) -> std::optional<platform::DiskSpace> {
                               auto relative = where.lexically_relative(root_.path()).string();
                               while (!relative.empty() && (relative.back() == '/' || relative.back() == '.')) {
                                 relative.pop_back();
                               }
                               const auto found = disks_.find("/" + relative);
                               if (found == disks_.end()) return std::nullopt;
                               return found->second;
                             },
                             [this] { return now_; }});
  }
  void TearDown() override { platform::UseSystemTree({}); }

  // Writes a file of the tree, given by its path from the root ("proc/stat").
  void Put(const std::string& relative, const std::string& contents) {
    const auto path = root_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path, contents);
  }

  TempDir root_;
  std::map<std::string, platform::DiskSpace> disks_;  // by mount point; others have no size
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

}  // namespace quor::test
