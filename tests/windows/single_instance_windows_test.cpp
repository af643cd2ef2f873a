// The newest instance wins: a second instance asks the first to end, the first goes down its
// exit path in order, and the second carries on holding the marker.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSingleInstanceTest, TheNewerInstanceEndsTheOlderInOrder) {
  test::TempDir folder;
  const auto marker = folder.path() / "instance.lock";
  const auto first = folder.path() / "first.txt";
  const auto second = folder.path() / "second.txt";

  auto older = StartProcess(test::TestChildPath(), {"instance", marker.string(), first.string()});
  ASSERT_TRUE(older);
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(first) == "ready"; }, 20s));

  auto newer = StartProcess(test::TestChildPath(), {"instance", marker.string(), second.string()});
  ASSERT_TRUE(newer);
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(second) == "ready"; }, 20s));
  // The older one left its loop (its exit path ran) before the newer took over.
  EXPECT_EQ(test::ReadFile(first), "ended in order");
  EXPECT_TRUE(test::Eventually([&] { return !older->IsRunning(); }, 10s));
  EXPECT_TRUE(newer->IsRunning());
  EXPECT_EQ(test::ReadFile(marker), std::to_string(newer->Id()) + "\r\n");
  newer->Terminate(2s);
}

TEST(WindowsSingleInstanceTest, AMarkerHeldByAnotherProgramIsWaitedForButNothingIsEnded) {
  test::TempDir folder;
  const auto marker = folder.path() / "instance.lock";
  // The marker is held (by this test) and names a process that is not this program: it is
  // waited for, within the bound, and never ended.
  HANDLE held = ::CreateFileW(marker.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string pid = "4\r\n";
  DWORD written = 0;
  ::WriteFile(held, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(BecomeTheInstance(marker, 300ms), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::CloseHandle(held);

  auto marked = BecomeTheInstance(marker, 300ms);
  ASSERT_TRUE(marked);
  EXPECT_EQ(test::ReadFile(marker), std::to_string(::GetCurrentProcessId()) + "\r\n");
}

}  // namespace
}  // namespace quor::platform
