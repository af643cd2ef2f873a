// The Win32 process port: the runner's command line exactly as it is built, and starting
// and ending processes.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>

#include "platform/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/win32_common.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

struct QuotingCase {
  std::vector<std::string> arguments;
  std::wstring line;
};

TEST(WindowsProcessTest, CommandLineQuoting) {
  const QuotingCase cases[] = {
      // The runner's line: options and the monitor bare, the game's path always quoted.
      {{"-wallpaper", "-game", "C:\\Games\\My Game\\data.win", "-monitor", "0"},
       L"-wallpaper -game \"C:\\Games\\My Game\\data.win\" -monitor 0"},
      {{"-wallpaper", "-game", "C:\\data.win", "-monitor", "span"}, L"-wallpaper -game \"C:\\data.win\" -monitor span"},
      {{"-monitor", "main"}, L"-monitor main"},
      // Non-ASCII text stays as it is, inside the quotes.
      {{"C:\\Sp\xc3\xa4t\\\xe6\x96\x87.win"}, L"\"C:\\Sp\u00e4t\\\u6587.win\""},
      // A quote cannot end the argument early and start another.
      {{"a\" -monitor 5"}, L"\"a\\\" -monitor 5\""},
      // Backslashes are literal except before a quote, including the closing one.
      {{"C:\\folder\\"}, L"\"C:\\folder\\\\\""},
      {{"a\\\"b"}, L"\"a\\\\\\\"b\""},
      {{""}, L"\"\""},
      {{"tab\there"}, L"\"tab\there\""},
  };
  for (const auto& [arguments, line] : cases) {
    EXPECT_EQ(win32::BuildCommandLine(arguments), line);
    // The system's own splitting gives back exactly the arguments (the first word of a line
    // is read by the program-name rules, so the check starts the line with a bare word).
    const std::wstring full = L"program " + win32::BuildCommandLine(arguments);
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(full.c_str(), &count);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1) << win32::Narrow(full);
    for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(win32::Narrow(words[i + 1]), arguments[i]);
    ::LocalFree(words);
  }
}

TEST(WindowsProcessTest, TheChildGetsExactlyTheCommandLine) {
  test::TempDir folder;
  const auto output = folder.path() / "line.txt";
  auto child = StartProcess(test::TestChildPath(), {"echo", output.string(), "-game", "C:\\My Game\\x.win", "-monitor", "1"});
  ASSERT_TRUE(child);
  EXPECT_GT(child->Id(), 0);
  ASSERT_TRUE(test::Eventually([&] { return !child->IsRunning(); }, 10s));
  EXPECT_EQ(test::ReadFile(output),
            "echo \"" + output.string() + "\" -game \"C:\\My Game\\x.win\" -monitor 1");
}

TEST(WindowsProcessTest, TerminateEndsTheChildWithinItsBound) {
  auto child = StartProcess(test::TestChildPath(), {"sleep"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->IsRunning());
  const auto started = std::chrono::steady_clock::now();
  child->Terminate(500ms);
  EXPECT_FALSE(child->IsRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  child->Terminate(500ms);  // a second end is harmless
}

TEST(WindowsProcessTest, TerminateByIdEndsAProcessWeDidNotKeep) {
  auto child = StartProcess(test::TestChildPath(), {"sleep"});
  ASSERT_TRUE(child);
  win32::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child->Id())));
  ASSERT_TRUE(process);
  EXPECT_TRUE(TerminateProcessById(child->Id(), 500ms));
  EXPECT_EQ(::WaitForSingleObject(process.Get(), 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(TerminateProcessById(0, 500ms));
}

TEST(WindowsProcessTest, AMissingExecutableGivesNoProcess) {
  test::TempDir folder;
  EXPECT_EQ(StartProcess(folder.path() / "missing.exe", {"-wallpaper"}), nullptr);
  EXPECT_EQ(CurrentProcessId(), static_cast<ProcessId>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace quor::platform
