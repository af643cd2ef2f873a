// The download window on Win32: hidden until a download shows it, its texts, progress and
// status, Cancel and the close box both asking the download to stop while the window stays
// until its owner hides it, and sizes at the window's DPI.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include "platform/windows/ui_controls_windows.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

// Makes a fresh hidden window for each test, drives it through the view interface and reads it
// back from outside with Win32 lookups and messages. Frame finds the window by its class and the
// other helpers start from it, so the tests see the real state of the controls. The callback given
// to MakeDownloadWindow only counts in closes_, which lets a test tell a request to stop from the
// window going away.
class DownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = win32::MakeDownloadWindow([this] { ++closes_; }, false);
  }
  HWND Frame() const { return ::FindWindowW(win32::kDownloadWindowClass, nullptr); }
  HWND Child(int id) const { return ::GetDlgItem(Frame(), id); }
  int Progress() const { return static_cast<int>(::SendMessageW(Child(win32::kDownloadProgressId), PBM_GETPOS, 0, 0)); }
  // Judges by the extended style alone: WS_EX_TOOLWINDOW keeps a window out of the taskbar, so it
  // has to be cleared on Show and set again on Hide.
  bool InTaskbar() const { return (::GetWindowLongPtrW(Frame(), GWL_EXSTYLE) & WS_EX_TOOLWINDOW) == 0; }

  std::unique_ptr<DownloadWindowView> window_;
  int closes_ = 0;
};

TEST_F(DownloadWindowTest, ShowsTextsProgressAndStatusOnlyWhileShown) {
  ASSERT_NE(Frame(), nullptr);
  EXPECT_FALSE(::IsWindowVisible(Frame())) << "made hidden";
  EXPECT_EQ(win32::WindowText(Frame()), L"Quor Live Wallpaper");

  // Set while still hidden, so that the 0 and the empty status checked after Show prove that Show
  // resets both.
  window_->SetProgress(40);
  window_->SetStatus("left over");
  window_->Show("Tessary Runner", "Version 2024.6 – été");
  EXPECT_TRUE(::IsWindowVisible(Frame()));
  EXPECT_TRUE(InTaskbar());
  EXPECT_EQ(win32::WindowText(Child(win32::kDownloadTitleId)), L"Tessary Runner");
  EXPECT_EQ(win32::Narrow(win32::WindowText(Child(win32::kDownloadTextId))), "Version 2024.6 – été");
  EXPECT_EQ(Progress(), 0) << "each download starts at 0";
  EXPECT_EQ(win32::WindowText(Child(win32::kDownloadStatusId)), L"");

  // Values outside 0 to 100 are clamped: 250 shows as 100 and -5 as 0.
  const std::pair<int, int> progress[] = {{42, 42}, {100, 100}, {250, 100}, {-5, 0}};
  for (const auto& [given, shown] : progress) {
    window_->SetProgress(given);
    EXPECT_EQ(Progress(), shown) << given;
  }
  window_->SetStatus("Downloading… 42 %");
  EXPECT_EQ(win32::Narrow(win32::WindowText(Child(win32::kDownloadStatusId))), "Downloading… 42 %");

  window_->Hide();
  EXPECT_FALSE(::IsWindowVisible(Frame()));
  EXPECT_FALSE(InTaskbar());
  EXPECT_EQ(closes_, 0);
}

TEST_F(DownloadWindowTest, CancelAndTheCloseBoxAskToStopAndLeaveTheWindowToItsOwner) {
  window_->Show("Tessary Runner", "Version 1");
  HWND cancel = Child(IDCANCEL);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(win32::WindowText(cancel), L"Cancel");
  ::SendMessageW(cancel, BM_CLICK, 0, 0);
  // SendMessageW returns only once the click has been handled, so the count is final here without
  // running a message loop.
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(::IsWindowVisible(Frame()));
  ::SendMessageW(Frame(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes_, 2);
  EXPECT_TRUE(::IsWindow(Frame()));
  EXPECT_TRUE(::IsWindowVisible(Frame()));
}

TEST_F(DownloadWindowTest, SizesFollowTheWindowsDpi) {
  window_->Show("Tessary Runner", "Version 1");
  const auto width = [](HWND window) {
    RECT rect;
    ::GetWindowRect(window, &rect);
    return rect.right - rect.left;
  };
  HWND bar = Child(win32::kDownloadProgressId);
  EXPECT_EQ(width(bar), 200);
  RECT client;
  ::GetClientRect(Frame(), &client);
  EXPECT_EQ(client.right, 532);
  EXPECT_GE(client.bottom, 142);

  RECT frame;
  ::GetWindowRect(Frame(), &frame);
  ::SendMessageW(Frame(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&frame));
  // 144 DPI is 1.5 times the usual 96, so the bar grows from 200 to 300; the button's 132 is 88 at
  // 96 DPI.
  EXPECT_EQ(width(bar), 300);
  EXPECT_EQ(width(Child(IDCANCEL)), 132);
}

}  // namespace
}  // namespace quor::platform
