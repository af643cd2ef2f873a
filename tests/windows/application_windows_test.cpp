// The Windows message loop: work posted from other threads runs on the loop's thread, in
// order; delayed work runs after its delay; the exit request takes the termination path.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "platform/application.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsApplicationTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  auto application = CreateApplication();
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;
  bool onLoopThread = true;
  std::jthread worker([&] {
    for (int i = 0; i < 50; ++i) {
      application->Post([&, i] {
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
        order.push_back(i);
      });
    }
    application->Post([&] { application->Quit(7); });
  });
  // A deadline of its own: the loop ends on its own after 10 s whatever happens.
  application->PostDelayed(10s, [&] { application->Quit(99); });
  EXPECT_EQ(application->Run(), 7);
  worker.join();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(onLoopThread);
}

TEST(WindowsApplicationTest, DelayedWorkWaitsAndCloseTakesTheTerminationPath) {
  auto application = CreateApplication();
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration ranAfter{};
  bool terminated = false;
  application->SetTerminationHandler([&] {
    terminated = true;
    application->Quit(0);
  });
  application->PostDelayed(200ms, [&] {
    ranAfter = std::chrono::steady_clock::now() - started;
    // What a newer instance or a task manager sends to the hidden window.
    HWND window = ::FindWindowW(L"quorWallpaperHiddenWin", nullptr);
    ASSERT_NE(window, nullptr);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  });
  application->PostDelayed(10s, [&] { application->Quit(99); });
  EXPECT_EQ(application->Run(), 0);
  EXPECT_TRUE(terminated);
  EXPECT_GE(ranAfter, 190ms);
}

}  // namespace
}  // namespace quor::platform
