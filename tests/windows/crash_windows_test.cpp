// Crash events on Windows: a child that really faults (or aborts) under the installed
// handler leaves the same event file as on Linux, with its stack and the prepared extras.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "platform/crash_handler.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

// With the error code a folder that cannot be opened gives an empty list instead of an exception,
// so the count in the test fails with a clear message.
std::vector<std::filesystem::path> EventFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) files.push_back(entry.path());
  return files;
}

// The request is the child's first argument and also the test's name suffix, so it may hold only
// letters, digits and underscores; type is what the event must report.
struct CrashCase {
  const char* request;
  const char* type;
};

class WindowsCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(WindowsCrashTest, TheChildLeavesOneEventFile) {
  test::TempDir folder;
  auto child = StartProcess(test::TestChildPath(), {GetParam().request, folder.path().string()});
  ASSERT_TRUE(child);
  // The file is looked for only once the child has ended, so it can't be read half written.
  ASSERT_TRUE(test::Eventually([&] { return !child->IsRunning(); }, 30s));
  const auto files = EventFiles(folder.path());
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("fatal-")) << name;
  // The name ends in the child's process id: for process 4120 it would be "-4120.json".
  EXPECT_TRUE(name.ends_with("-" + std::to_string(child->Id()) + ".json")) << name;

  // Parsing throws on a truncated or malformed file, which fails the test as well.
  const auto event = nlohmann::json::parse(test::ReadFile(files[0]));
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], GetParam().type);
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  const auto& frames = exception["stacktrace"]["frames"];
  ASSERT_TRUE(frames.is_array());
  EXPECT_GE(frames.size(), 2u) << "the faulting thread's stack, outwards from the fault";
  EXPECT_TRUE(frames[0]["instruction_addr"].get<std::string>().starts_with("0x"));
  // A lower bound is enough to catch a time that was left at zero.
  EXPECT_GT(event["timestamp"].get<long long>(), 1600000000);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["extra"]["app_state"], "Running");
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowsCrashTest,
                         ::testing::Values(CrashCase{"crash", "EXCEPTION_ACCESS_VIOLATION"},
                                           CrashCase{"abort", "SIGABRT"}),
                         [](const auto& info) { return std::string(info.param.request); });

// Calls the same services without a crash, so a failure here points to them and not to the
// handler.
TEST(WindowsCrashHandlerTest, StackAndImagesOfThisProcess) {
  const auto stack = CaptureStackTrace();
  EXPECT_GE(stack.size(), 2u);
  const auto images = LoadedImages();
  ASSERT_FALSE(images.empty());
  // The program itself must come first in the list, before its libraries.
  EXPECT_TRUE(images[0].path.ends_with("quor_windows_tests.exe")) << images[0].path;
  EXPECT_NE(images[0].base, 0u);
  EXPECT_STREQ(LoadedImageFormat(), "pe");
  const bool hasKernel = std::any_of(images.begin(), images.end(), [](const LoadedImage& image) {
    // The search depends on case, and the module's name may be reported in either spelling.
    return image.path.find("kernel32") != std::string::npos || image.path.find("KERNEL32") != std::string::npos;
  });
  EXPECT_TRUE(hasKernel);
}

}  // namespace
}  // namespace quor::platform
