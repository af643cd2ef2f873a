// Test entry: the process-wide crash reporter writes into a folder of the test run, so
// tests can look at the events the code under test reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "crash/crash_reporter.h"
#include "support/test_environment.h"

namespace quor::test {

std::filesystem::path& CrashDatabase() {
  static std::filesystem::path folder;
  return folder;
}

namespace {
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CrashDatabase() = folder_.path() / ".crashes";
    CrashReporter::Instance().Initialize(
        {.dsn = {}, .databasePath = CrashDatabase(), .release = "test", .https = nullptr},
        FatalHandler::Skip);
  }
  void TearDown() override { CrashReporter::Instance().Close(); }

 private:
  TempDir folder_;
};
}  // namespace

std::vector<nlohmann::json> ReadEvents(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> events;
  for (const auto& file : files) events.push_back(nlohmann::json::parse(ReadFile(file)));
  return events;
}

std::vector<nlohmann::json> TakeCrashEvents() {
  auto events = ReadEvents(CrashDatabase());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(CrashDatabase(), error)) {
    std::filesystem::remove(entry.path(), error);
  }
  return events;
}

}  // namespace quor::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef SIGPIPE  // a write to a closed socket is an error to test, not the end of the run
  std::signal(SIGPIPE, SIG_IGN);
#endif
  ::testing::AddGlobalTestEnvironment(new quor::test::Environment);
  return RUN_ALL_TESTS();
}
