// The desktop layer on Windows against a fake shell (support program fake_shell/, since Wine
// has no Progman or WorkerW): the worker found in both of the shell's layouts, our window
// made its child, shown over the primary monitor and drawn into (read back from the screen);
// a shell without a worker, or one that does not answer, gives a clear error in bounded
// time; the facts the occlusion check needs for a covering window; the system picture.
// Needs an X display under Wine (Xvfb).
#include <windows.h>
#undef OpenDesktop  // the port's, not the window station call

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/thread.h"
#include "fake_shell/fake_shell.h"
#include "platform/desktop.h"
#include "platform/known_folders.h"
#include "platform/media_codec.h"
#include "platform/windows/desktop_windows.h"
#include "settings/settings.h"
#include "wallpaper/display_mode.h"
#include "wallpaper/occlusion.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using platform::win32::FindDesktopWorker;
using platform::win32::ShellLayout;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether windows can be shown at all (Wine needs an X display).
bool HaveDisplay() {
  const HWND probe = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                     nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return GetSystemMetrics(SM_CXSCREEN) > 0;
}

// The fake shell in one of its layouts, for the test's life: a process of its own, or a
// thread of this one (where Wine lets us read back what our window shows).
class FakeShell {
 public:
  enum class Where { OwnProcess, ThisProcess };
  explicit FakeShell(const wchar_t* layout, Where where = Where::OwnProcess) {
    // A shell of an earlier test must be gone first: it would answer instead.
    WaitFor([] { return FindWindowW(L"Progman", nullptr) == nullptr; });
    if (where == Where::ThisProcess) {
      thread_ = StartThread([this, which = std::wstring(layout)] {
        threadId_ = GetCurrentThreadId();
        test::fake_shell::Run(test::fake_shell::ParseLayout(which), 120000);
      });
    } else {
      const auto program = platform::GetExecutablePath().parent_path() / "quor_windows_fake_shell.exe";
      std::wstring line = L"quor_windows_fake_shell " + std::wstring(layout);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process_)) {
        ADD_FAILURE() << "Couldn't start " << program << ": " << GetLastError();
        return;
      }
      CloseHandle(process_.hThread);
    }
    started_ = WaitFor([] { return FindWindowW(L"Progman", nullptr) != nullptr; }, 10s);
  }
  ~FakeShell() {
    if (thread_.joinable()) {
      WaitFor([this] { return threadId_.load() != 0; });
      PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
      thread_.join();
    }
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 5000);
    CloseHandle(process_.hProcess);
  }
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;
  bool Started() const { return started_; }

 private:
  PROCESS_INFORMATION process_{};
  std::jthread thread_;
  std::atomic<DWORD> threadId_{0};
  bool started_ = false;
};

COLORREF ScreenPixel(int x, int y) {
  const HDC screen = GetDC(nullptr);
  const COLORREF colour = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return colour;
}

// A frame of one colour with a different last column (rows of an odd width, so the
// image's rows are not 4-byte aligned as the bitmap's are).
platform::Image Frame(int width, int height, COLORREF colour, COLORREF lastColumn) {
  platform::Image frame(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const COLORREF c = x == width - 1 ? lastColumn : colour;
      std::uint8_t* pixel = frame.Row(y) + x * 3;
      pixel[0] = GetBValue(c);
      pixel[1] = GetGValue(c);
      pixel[2] = GetRValue(c);
    }
  }
  return frame;
}

// A plain top-level window over the given rectangle, shown without taking the focus.
struct TopWindow {
  explicit TopWindow(const RECT& r, DWORD extended = 0) {
    window = CreateWindowExW(WS_EX_TOOLWINDOW | extended, L"STATIC", L"cover", WS_POPUP, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | SWP_NOACTIVATE);
  }
  ~TopWindow() { DestroyWindow(window); }
  HWND window;
};

class DesktopWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no display: run the Windows tests under Xvfb";
  }
};

struct LayoutCase {
  const wchar_t* name;
  ShellLayout layout;
  FakeShell::Where where;
};

class DesktopLayoutTest : public DesktopWindowsTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DesktopLayoutTest, FindsTheWorkerMakesOurWindowItsChildAndDrawsInIt) {
  FakeShell shell(GetParam().name, GetParam().where);
  ASSERT_TRUE(shell.Started());
  // Only a window whose top-level window is in our process shows on Wine's screen.
  const bool readBack = GetParam().where == FakeShell::Where::ThisProcess;
  const auto search = FindDesktopWorker();
  ASSERT_TRUE(search.found) << search.error;
  const auto& found = *search.found;
  EXPECT_EQ(found.layout, GetParam().layout);
  wchar_t name[64];
  GetClassNameW(found.worker, name, 64);
  EXPECT_STREQ(name, L"WorkerW");
  EXPECT_TRUE(FindWindowExW(found.iconHost, nullptr, L"SHELLDLL_DefView", nullptr));
  if (GetParam().layout == ShellLayout::Classic) {
    EXPECT_EQ(GetParent(found.worker), nullptr);
    // Found behind the icons (Wine's X11 driver may restack the fake shell's windows right
    // after, so the order itself is not asserted here): a top-level WorkerW without them.
    EXPECT_NE(found.worker, found.iconHost);
    EXPECT_FALSE(FindWindowExW(found.worker, nullptr, L"SHELLDLL_DefView", nullptr));
  } else {
    EXPECT_EQ(found.iconHost, found.progman);
    EXPECT_EQ(GetParent(found.worker), found.progman);
  }

  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  for (int round = 0; round < 2; ++round) {  // a second creation after a destroy finds it all again
    SCOPED_TRACE(round);
    ASSERT_TRUE(desktop->CreateBackgroundWindow());
    const auto ours = desktop->FindDesktopWindowsOfClass("QuorLWBackgroundClass");
    ASSERT_EQ(ours.size(), 1u);
    const HWND background = reinterpret_cast<HWND>(ours[0].window);
    EXPECT_EQ(ours[0].process, static_cast<platform::ProcessId>(GetCurrentProcessId()));
    EXPECT_EQ(GetParent(background), found.worker);
    EXPECT_FALSE(IsWindowVisible(background));  // hidden until placed

    const MonitorLayout layout = desktop->Monitors();
    desktop->ShowBackgroundWindow(BackgroundPlacement(DisplayMode::Main, layout));
    EXPECT_TRUE(IsWindowVisible(background));
    RECT placed{};
    GetWindowRect(background, &placed);
    EXPECT_EQ(placed.left, 0);  // over the primary monitor
    EXPECT_EQ(placed.top, 0);
    EXPECT_EQ(placed.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(placed.bottom, GetSystemMetrics(SM_CYSCREEN));
    int x = -1, y = -1;
    desktop->BackgroundOrigin(x, y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);

    const COLORREF colour = RGB(0xE0, 0x80, 0x20), edge = RGB(0x10, 0xC0, 0x40);
    const platform::Image frame = Frame(201, 101, colour, edge);
    ASSERT_TRUE(desktop->DrawFrame({100, 120, 301, 221}, frame.View()));
    if (readBack) {
      EXPECT_TRUE(WaitFor([&] { return ScreenPixel(150, 170) == colour; })) << std::hex << ScreenPixel(150, 170);
      EXPECT_TRUE(WaitFor([&] { return ScreenPixel(300, 220) == edge; })) << std::hex << ScreenPixel(300, 220);
      EXPECT_EQ(ScreenPixel(301, 170), RGB(0, 0, 0));  // beside the frame: black
      // Covered and uncovered: the window repaints what was drawn.
      {
        TopWindow cover({120, 140, 200, 200});
        EXPECT_TRUE(WaitFor([&] { return ScreenPixel(150, 170) != colour; }));
      }
      EXPECT_TRUE(WaitFor([&] { return ScreenPixel(150, 170) == colour; })) << std::hex << ScreenPixel(150, 170);
    }

    desktop->ClearBackgroundWindow();
    if (readBack) {
      EXPECT_TRUE(WaitFor([&] { return ScreenPixel(150, 170) == RGB(0, 0, 0); })) << std::hex << ScreenPixel(150, 170);
    }

    desktop->HideBackgroundWindow();
    EXPECT_FALSE(IsWindowVisible(background));
    desktop->DestroyBackgroundWindow();
    EXPECT_FALSE(IsWindow(background));
    EXPECT_FALSE(desktop->DrawFrame({0, 0, 201, 101}, frame.View()));  // no window: nothing drawn
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DesktopLayoutTest,
                         ::testing::Values(LayoutCase{L"classic", ShellLayout::Classic, FakeShell::Where::OwnProcess},
                                           LayoutCase{L"24h2", ShellLayout::Progman24H2, FakeShell::Where::OwnProcess},
                                           LayoutCase{L"classic", ShellLayout::Classic, FakeShell::Where::ThisProcess},
                                           LayoutCase{L"24h2", ShellLayout::Progman24H2, FakeShell::Where::ThisProcess}),
                         [](const auto& info) {
                           return std::string(info.param.layout == ShellLayout::Classic ? "Classic" : "Win11_24H2") +
                                  (info.param.where == FakeShell::Where::ThisProcess ? "_ReadBack" : "");
                         });

TEST_F(DesktopWindowsTest, WithoutAWorkerTheSearchSaysWhyInBoundedTime) {
  {
    ASSERT_TRUE(WaitFor([] { return FindWindowW(L"Progman", nullptr) == nullptr; }));
    const auto search = FindDesktopWorker(500ms, 200ms);
    EXPECT_FALSE(search.found);
    EXPECT_NE(search.error.find("Progman"), std::string::npos) << search.error;
    EXPECT_FALSE(platform::OpenDesktop());  // the program ends with "Couldn't setup wallpaper worker!"
  }
  {
    FakeShell shell(L"stuck");  // answers, but makes no worker
    ASSERT_TRUE(shell.Started());
    const auto start = std::chrono::steady_clock::now();
    const auto search = FindDesktopWorker(500ms, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(search.found);
    EXPECT_NE(search.error.find("WorkerW"), std::string::npos) << search.error;
  }
  {
    FakeShell shell(L"hung");  // never reads its messages
    ASSERT_TRUE(shell.Started());
    const auto start = std::chrono::steady_clock::now();
    const auto search = FindDesktopWorker(500ms, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(search.found);
    EXPECT_NE(search.error.find("did not answer"), std::string::npos) << search.error;
  }
}

TEST_F(DesktopWindowsTest, OcclusionFactsOfACoveringWindow) {
  FakeShell shell(L"classic");
  ASSERT_TRUE(shell.Started());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->CreateBackgroundWindow());
  const MonitorLayout layout = desktop->Monitors();
  ASSERT_FALSE(layout.monitors.empty());
  ASSERT_TRUE(layout.monitors[0]);
  desktop->ShowBackgroundWindow(BackgroundPlacement(DisplayMode::Main, layout));
  const Rect area{0, 0, layout.primaryWidth, layout.primaryHeight};
  const auto visible = [&] {
    int x = 0, y = 0;
    desktop->BackgroundOrigin(x, y);
    return IsAreaVisible(area, x, y, desktop->Monitors().monitors, desktop->WindowsTopFirst());
  };
  EXPECT_TRUE(visible());  // only the shell's windows

  const RECT screen{0, 0, layout.primaryWidth, layout.primaryHeight};
  TopWindow cover(screen);
  const auto windows = desktop->WindowsTopFirst();
  const auto it = std::find_if(windows.begin(), windows.end(), [](const ScreenWindow& w) { return w.visible && !w.desktop; });
  ASSERT_NE(it, windows.end());
  EXPECT_EQ(it->frame, (Rect{0, 0, layout.primaryWidth, layout.primaryHeight}));
  EXPECT_FALSE(it->translucent);
  EXPECT_FALSE(it->cloaked);
  EXPECT_TRUE(std::any_of(it, windows.end(), [](const ScreenWindow& w) { return w.desktop; }));  // the walk's end, below it
  EXPECT_FALSE(visible());

  SetWindowLongPtrW(cover.window, GWL_EXSTYLE, GetWindowLongPtrW(cover.window, GWL_EXSTYLE) | WS_EX_LAYERED);
  SetLayeredWindowAttributes(cover.window, 0, 200, LWA_ALPHA);
  EXPECT_TRUE(visible());  // see-through
  SetLayeredWindowAttributes(cover.window, 0, 255, LWA_ALPHA);
  EXPECT_FALSE(visible());
  ShowWindow(cover.window, SW_HIDE);
  EXPECT_TRUE(visible());

  // Two halves cover it together.
  TopWindow left({0, 0, layout.primaryWidth / 2, layout.primaryHeight});
  EXPECT_TRUE(visible());
  TopWindow right({layout.primaryWidth / 2, 0, layout.primaryWidth, layout.primaryHeight});
  EXPECT_FALSE(visible());
}

TEST_F(DesktopWindowsTest, MonitorsAsTheSystemListsThem) {
  FakeShell shell(L"classic");
  ASSERT_TRUE(shell.Started());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  const MonitorLayout layout = desktop->Monitors();
  ASSERT_EQ(layout.monitors.size(), static_cast<std::size_t>(GetSystemMetrics(SM_CMONITORS)));
  EXPECT_EQ(layout.primaryLeft, 0);
  EXPECT_EQ(layout.primaryTop, 0);
  EXPECT_EQ(layout.primaryWidth, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(layout.primaryHeight, GetSystemMetrics(SM_CYSCREEN));
  const Rect& v = layout.virtualScreen;
  EXPECT_EQ(v.Width(), GetSystemMetrics(SM_CXVIRTUALSCREEN));
  for (const auto& monitor : layout.monitors) {
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->left >= v.left && monitor->top >= v.top && monitor->right <= v.right && monitor->bottom <= v.bottom);
  }
}

TEST_F(DesktopWindowsTest, DisplayChangesReachTheHandler) {
  FakeShell shell(L"classic");
  ASSERT_TRUE(shell.Started());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  std::atomic<int> calls{0};
  desktop->SetDisplayChangeHandler([&] { ++calls; });
  // What the system sends every top-level window when monitors change.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)),
                      SMTO_ABORTIFHUNG, 2000, &ignored);
  EXPECT_TRUE(WaitFor([&] { return calls.load() >= 1; }));
  desktop->SetDisplayChangeHandler({});
}

TEST_F(DesktopWindowsTest, RunnerWindowsAreFoundOnlyInsideTheWorker) {
  FakeShell shell(L"classic");
  ASSERT_TRUE(shell.Started());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->CreateBackgroundWindow());
  const auto search = FindDesktopWorker(500ms, 0ms, false);
  ASSERT_TRUE(search.found);
  WNDCLASSEXW runnerClass{};
  runnerClass.cbSize = sizeof runnerClass;
  runnerClass.lpfnWndProc = &DefWindowProcW;
  runnerClass.hInstance = GetModuleHandleW(nullptr);
  runnerClass.lpszClassName = L"KKTessaryKK";
  RegisterClassExW(&runnerClass);
  const HWND inside = CreateWindowExW(0, L"KKTessaryKK", L"", WS_CHILD, 0, 0, 10, 10, search.found->worker, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  const HWND elsewhere = CreateWindowExW(WS_EX_TOOLWINDOW, L"KKTessaryKK", L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                         nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(inside && elsewhere);
  const auto found = desktop->FindDesktopWindowsOfClass("KKTessaryKK");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(reinterpret_cast<HWND>(found[0].window), inside);
  EXPECT_EQ(found[0].process, static_cast<platform::ProcessId>(GetCurrentProcessId()));
  EXPECT_FALSE(found[0].startedHere);  // ourselves: never counted as a runner we started
  EXPECT_TRUE(desktop->FindDesktopWindowsOfClass("kktessarykk").empty());  // the exact name only
  DestroyWindow(inside);
  DestroyWindow(elsewhere);
  UnregisterClassW(L"KKTessaryKK", GetModuleHandleW(nullptr));
}

// A runner's window of another process, inside the worker, with its owner: a process this
// one started (the fake shell stands in for the runner).
TEST_F(DesktopWindowsTest, ARunnerWindowOfAProcessWeStartedIsFoundWithItsOwner) {
  FakeShell shell(L"classic");
  ASSERT_TRUE(shell.Started());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->CreateBackgroundWindow());
  DWORD_PTR shown = 0;
  ASSERT_TRUE(SendMessageTimeoutW(FindWindowW(L"Progman", nullptr), test::fake_shell::kShowRunnerWindow, 0, 0,
                                  SMTO_ABORTIFHUNG, 2000, &shown));
  ASSERT_EQ(shown, 1u);
  const auto found = desktop->FindDesktopWindowsOfClass("KKTessaryKK");
  ASSERT_EQ(found.size(), 1u);
  DWORD owner = 0;
  GetWindowThreadProcessId(FindWindowW(L"Progman", nullptr), &owner);
  EXPECT_EQ(found[0].process, static_cast<platform::ProcessId>(owner));
  EXPECT_TRUE(found[0].startedHere);
}

TEST_F(DesktopWindowsTest, TheSystemPictureIsOursUntilRemoved) {
  FakeShell shell(L"classic");
  ASSERT_TRUE(shell.Started());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  const platform::Image picture = Frame(33, 20, RGB(1, 2, 3), RGB(4, 5, 6));
  const platform::BgrImage view = picture.View();
  ASSERT_TRUE(desktop->SetSystemPicture(&view));
  wchar_t current[MAX_PATH + 1] = {};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0));
  const std::filesystem::path file = current;
  EXPECT_EQ(file.filename(), L"System picture.bmp");
  // A bitmap the system reads: 33 x 20, bottom-up rows padded to 4 bytes.
  const HBITMAP loaded = static_cast<HBITMAP>(LoadImageW(nullptr, file.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
  ASSERT_TRUE(loaded);
  BITMAP info{};
  GetObjectW(loaded, sizeof info, &info);
  EXPECT_EQ(info.bmWidth, 33);
  EXPECT_EQ(info.bmHeight, 20);
  DeleteObject(loaded);

  ASSERT_TRUE(desktop->SetSystemPicture(nullptr));
  current[0] = 0;
  SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0);
  EXPECT_NE(std::filesystem::path(current).filename(), L"System picture.bmp");
  EXPECT_FALSE(std::filesystem::exists(file));
  // A picture someone else set is left alone.
  wchar_t other[] = L"C:\\windows\\someone-else.bmp";
  SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, other, 0);
  EXPECT_TRUE(desktop->SetSystemPicture(nullptr));
  current[0] = 0;
  SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0);
  EXPECT_STREQ(current, other);
}

}  // namespace
}  // namespace quor
