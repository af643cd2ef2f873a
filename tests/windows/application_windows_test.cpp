// The Windows shell: the message loop (posted and delayed work, the exit request), the tray
// menu built from the core's model and what a click on the icon hands back, the tray icon
// coming back when the shell restarts, message boxes that never block and are shown once,
// web pages that are only ever web pages, and the file dialog.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "common/debug_log.h"
#include "platform/application.h"
#include "platform/windows/tray_shell_windows.h"
#include "platform/windows/win32_common.h"
#include "support/temp_dir.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT kIconId = 5000;

HWND HiddenWindow() { return ::FindWindowW(L"quorWallpaperHiddenWin", nullptr); }

// What names the program's icon to the tray (enough to ask whether it is there).
NOTIFYICONDATAW IconOf(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

// This process's visible top-level windows of a class (and title, when given).
std::vector<HWND> OurWindows(const wchar_t* className, const std::wstring& title = {}) {
  struct Search {
    const wchar_t* className;
    std::wstring title;
    std::vector<HWND> found;
  } search{className, title, {}};
  ::EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(parameter);
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        wchar_t name[64]{}, text[256]{};
        ::GetClassNameW(window, name, 64);
        ::GetWindowTextW(window, text, 256);
        if (process == ::GetCurrentProcessId() && ::IsWindowVisible(window) &&
            std::wstring_view(name) == search.className && (search.title.empty() || search.title == text)) {
          search.found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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
    HWND window = HiddenWindow();
    ASSERT_NE(window, nullptr);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  });
  application->PostDelayed(10s, [&] { application->Quit(99); });
  EXPECT_EQ(application->Run(), 0);
  EXPECT_TRUE(terminated);
  EXPECT_GE(ranAfter, 190ms);
}

MenuItem Command(std::string label, int command, bool checked = false, MenuItemState state = MenuItemState::Enabled,
                 bool radio = false) {
  return {.kind = MenuItem::Kind::Command, .label = std::move(label), .command = command, .checked = checked,
          .radio = radio, .state = state, .children = {}};
}
MenuItem Separator() { return {.kind = MenuItem::Kind::Separator, .label = {}, .children = {}}; }
MenuItem Submenu(std::string label, std::vector<MenuItem> children) {
  return {.kind = MenuItem::Kind::Submenu, .label = std::move(label), .children = std::move(children)};
}

struct ReadItem {
  UINT type = 0, state = 0, id = 0;
  HMENU submenu = nullptr;
  std::wstring text;
};

ReadItem Read(HMENU menu, int position) {
  ReadItem read;
  wchar_t text[128]{};
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
  info.dwTypeData = text;
  info.cch = 128;
  EXPECT_TRUE(::GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info)) << position;
  read.type = info.fType;
  read.state = info.fState;
  read.id = info.wID;
  read.submenu = info.hSubMenu;
  read.text = text;
  return read;
}

TEST(WindowsTrayMenuTest, TheMenuShowsTheModelsItemsStatesAndCommands) {
  const std::vector<MenuItem> model = {
      Command("Active wallpaper: Not set", 0, false, MenuItemState::Disabled),
      Separator(),
      Submenu("Wallpapers", {Command("Caf\xC3\xA9 \xE2\x88\x91", 3050, true), Submenu("Live", {Command("Meters", 3051)})}),
      Command("Clear active wallpaper", 3011, false, MenuItemState::Grayed),
      Submenu("Display modes", {Command("Dark", 3023, true, MenuItemState::Enabled, true),
                                Command("Light", 3024, false, MenuItemState::Disabled, true), Separator(),
                                Command("Main monitor", 3014, false, MenuItemState::Enabled, true),
                                Command("Span", 3016, true, MenuItemState::Enabled, true)}),
      Command("Terms &&& conditions", 3019),
      Command("Exit", 3000),
  };
  HMENU menu = win32::BuildPopupMenu(model);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(menu), 7);

  const ReadItem information = Read(menu, 0);
  EXPECT_EQ(information.text, L"Active wallpaper: Not set");
  EXPECT_TRUE(information.state & MF_DISABLED);
  EXPECT_FALSE(information.state & MF_GRAYED) << "an information line is disabled, not dimmed";
  EXPECT_TRUE(Read(menu, 1).type & MFT_SEPARATOR);

  const ReadItem wallpapers = Read(menu, 2);
  EXPECT_EQ(wallpapers.text, L"Wallpapers");
  ASSERT_NE(wallpapers.submenu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(wallpapers.submenu), 2);
  const ReadItem first = Read(wallpapers.submenu, 0);
  EXPECT_EQ(first.text, L"Caf\u00E9 \u2211") << "UTF-8 labels arrive as UTF-16";
  EXPECT_EQ(first.id, 3050u);
  EXPECT_TRUE(first.state & MFS_CHECKED);
  EXPECT_FALSE(first.type & MFT_RADIOCHECK) << "a wallpaper is checked, not a radio choice";
  const ReadItem live = Read(wallpapers.submenu, 1);
  ASSERT_NE(live.submenu, nullptr) << "submenus nest";
  EXPECT_EQ(Read(live.submenu, 0).id, 3051u);

  const ReadItem clear = Read(menu, 3);
  EXPECT_EQ(clear.id, 3011u);
  EXPECT_TRUE(clear.state & MF_GRAYED);

  const ReadItem modes = Read(menu, 4);
  ASSERT_NE(modes.submenu, nullptr);
  struct Expected {
    UINT id;
    bool checked, radio, disabled;
  };
  const Expected expected[] = {{3023, true, true, false}, {3024, false, true, true}, {0, false, false, false},
                               {3014, false, true, false}, {3016, true, true, false}};
  ASSERT_EQ(::GetMenuItemCount(modes.submenu), 5);
  for (int i = 0; i < 5; ++i) {
    const ReadItem item = Read(modes.submenu, i);
    if (expected[i].id == 0) {
      EXPECT_TRUE(item.type & MFT_SEPARATOR);
      continue;
    }
    EXPECT_EQ(item.id, expected[i].id);
    EXPECT_EQ((item.state & MFS_CHECKED) != 0, expected[i].checked) << item.id;
    EXPECT_EQ((item.type & MFT_RADIOCHECK) != 0, expected[i].radio) << item.id;
    EXPECT_EQ((item.state & MF_DISABLED) != 0, expected[i].disabled) << item.id;
  }
  // The model's mnemonic markers are the menu's own.
  EXPECT_EQ(Read(menu, 5).text, L"Terms &&& conditions");
  EXPECT_EQ(Read(menu, 6).id, 3000u);
  EXPECT_TRUE(::DestroyMenu(menu));
}

// A click on the icon opens a menu built afresh; what is picked with the keyboard, or
// nothing, goes to `chosen`; after the icon is removed a click opens nothing.
TEST(WindowsTrayMenuTest, AClickOpensTheMenuAndThePickIsHandedBack) {
  auto application = CreateApplication();
  int builds = 0;
  std::vector<int> chosen;
  application->SetTrayMenu(
      [&] {
        ++builds;
        TrayMenu menu;
        menu.items = {Command("First", 3050), Separator(), Command("Second", 3051)};
        return menu;
      },
      [&](int command, const TrayMenu& menu) {
        EXPECT_EQ(menu.items.size(), 3u);
        chosen.push_back(command);
      });
  application->ShowTrayIcon("Quor", nullptr);
  HWND window = HiddenWindow();
  ASSERT_NE(window, nullptr);

  // Keys for the open menu, from another thread as a user's would come.
  std::atomic<bool> menuSeen{true};
  const auto pick = [&](std::vector<WPARAM> keys) {
    return std::jthread([&menuSeen, keys] {
      if (!WaitFor([] { return !OurWindows(L"#32768").empty(); })) {
        menuSeen = false;
        return;
      }
      HWND menu = OurWindows(L"#32768").front();
      for (const WPARAM key : keys) ::PostMessageW(menu, WM_KEYDOWN, key, 0);
    });
  };
  std::jthread keys;
  application->Post([&] {
    keys = pick({VK_DOWN, VK_DOWN, VK_RETURN});  // past the separator: "Second"
    ::PostMessageW(window, kTrayCallback, 0, MAKELPARAM(WM_LBUTTONDOWN, kIconId));
  });
  application->PostDelayed(10s, [&] { application->Quit(99); });
  // Second round: the right button, dismissed with Escape.
  std::jthread escape;
  int round = 0;
  application->SetTrayMenu(
      [&] {
        ++builds;
        TrayMenu menu;
        menu.items = {Command("First", 3050), Command("Second", 3051)};
        return menu;
      },
      [&](int command, const TrayMenu&) {
        chosen.push_back(command);
        if (++round == 1) {
          escape = pick({VK_ESCAPE});
          ::PostMessageW(window, kTrayCallback, 0, MAKELPARAM(WM_RBUTTONDOWN, kIconId));
        } else {
          // Removed: a click opens nothing; the loop ends after a while.
          application->RemoveTrayIcon();
          ::PostMessageW(window, kTrayCallback, 0, MAKELPARAM(WM_LBUTTONDOWN, kIconId));
          application->PostDelayed(300ms, [&] { application->Quit(0); });
        }
      });
  EXPECT_EQ(application->Run(), 0);
  keys.join();
  escape.join();
  EXPECT_TRUE(menuSeen);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(chosen, (std::vector<int>{3051, 0}));
}

// The icon is added with the tooltip, and added again when the shell announces that it
// restarted (its tray then knows no icons); `inTray` hears both.
TEST(WindowsTrayIconTest, TheIconComesBackWhenTheShellRestarts) {
  auto application = CreateApplication();
  std::vector<bool> reports;
  application->ShowTrayIcon("Quor Live Wallpaper", [&](bool inTray) { reports.push_back(inTray); });
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]) << "no tray took the icon";
  HWND window = HiddenWindow();
  NOTIFYICONDATAW data = IconOf(window);
  // A restarted shell's tray: the icon is gone.
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data));
  ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon was not added again";
  EXPECT_EQ(reports, (std::vector<bool>{true, true}));
  {
    DebugLogCapture log;
    application->ShowBalloon("Change wallpaper", "Click the icon down here to change the wallpaper");
    EXPECT_FALSE(log.Contains("Couldn't show the balloon\n"));
  }

  application->RemoveTrayIcon();
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon is still there";
  ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "a removed icon came back";
  EXPECT_EQ(reports.size(), 2u);
}

// The session ends: the icon goes at once, then the program's exit path runs.
TEST(WindowsTrayIconTest, TheSessionsEndRemovesTheIcon) {
  auto application = CreateApplication();
  bool terminated = false;
  application->SetTerminationHandler([&] { terminated = true; });
  application->ShowTrayIcon("Quor Live Wallpaper", nullptr);
  HWND window = HiddenWindow();
  NOTIFYICONDATAW data = IconOf(window);
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data));
  ::SendMessageW(window, WM_ENDSESSION, FALSE, 0);  // only asked, then not ended
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data));
  ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon outlived the session";
}

// Boxes are shown from any thread without waiting, one per caption and text at a time;
// closing one lets the same message show again; the application closes what is left.
TEST(WindowsMessageBoxTest, ShownWithoutWaitingAndOncePerMessage) {
  const std::wstring caption = L"Quor \u2013 \u00FCbung";
  const std::string captionUtf8 = "Quor \xE2\x80\x93 \xC3\xBC" "bung";
  {
    auto application = CreateApplication();
    const auto boxes = [&] { return OurWindows(L"#32770", caption).size(); };
    // No loop runs: the calls return at once all the same.
    application->ShowMessage("The file is broken.", captionUtf8, MessageIcon::Error);
    std::jthread([&] { application->ShowMessage("The file is broken.", captionUtf8, MessageIcon::Error); }).join();
    application->ShowMessage("Another file is broken.", captionUtf8, MessageIcon::Information);
    ASSERT_TRUE(WaitFor([&] { return boxes() >= 2; })) << "boxes shown: " << boxes();
    std::this_thread::sleep_for(500ms);  // room for a wrong third box to show
    EXPECT_EQ(boxes(), 2u);

    for (HWND box : OurWindows(L"#32770", caption)) {
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      break;
    }
    ASSERT_TRUE(WaitFor([&] { return boxes() == 1; }));
    std::this_thread::sleep_for(100ms);  // the closed box's thread lets go of its message
    application->ShowMessage("The file is broken.", captionUtf8, MessageIcon::Error);
    application->ShowMessage("Another file is broken.", captionUtf8, MessageIcon::Information);
    EXPECT_TRUE(WaitFor([&] { return boxes() == 2; })) << "boxes shown: " << boxes();
  }
  EXPECT_TRUE(WaitFor([&] { return OurWindows(L"#32770", caption).empty(); })) << "boxes left open";
}

TEST(WindowsShellTest, OnlyWebAddressesAreOpened) {
  for (const char* address : {"https://tarvane.example/terms", "HTTP://tarvane.example/mods/?a=b&utm_source=lw"}) {
    EXPECT_TRUE(win32::IsWebPageAddress(address)) << address;
  }
  auto application = CreateApplication();
  DebugLogCapture log;
  for (const char* address :
       {"file:///C:/windows/system32/calc.exe", "C:\\windows\\system32\\calc.exe", "calc.exe", "javascript:alert(1)",
        "ftp://tarvane.example/", "https://", "https:///etc/passwd", "https://host/a b", "https://host\\..\\calc.exe",
        "https://host/\"a\" --flag", "shell:startup", ""}) {
    EXPECT_FALSE(win32::IsWebPageAddress(address)) << address;
    application->OpenPage(address);
    EXPECT_TRUE(log.Contains(std::string("Not a web page address, not opened: ") + address + "\n")) << address;
  }
}

// The file dialog lists the filters, hands back the picked file (a name outside the ANSI
// code page included) and nothing when cancelled.
TEST(WindowsFileDialogTest, PicksAnExistingFileOrNothing) {
  test::TempDir folder;
  const std::filesystem::path picture = folder.path() / L"Bild \u2211.png";
  { std::ofstream(picture) << "not really a picture"; }
  const std::wstring title = L"Add a wallpaper from a file";
  const std::vector<FileFilter> filters = {{"Pictures and videos", {"*.png", "*.mp4"}}, {"All files", {"*"}}};
  // The calling thread's COM may be multithreaded (pictures and WMI make it so).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto application = CreateApplication();

  // What the user does in the dialog, from another thread: types a name and opens, or cancels.
  std::atomic<int> filterCount{-1};
  const auto user = [&](std::optional<std::wstring> name) {
    return std::jthread([&, name] {
      std::vector<HWND> dialogs;
      if (!WaitFor([&] { return !(dialogs = OurWindows(L"#32770", title)).empty(); })) return;
      HWND dialog = dialogs.front();
      filterCount = static_cast<int>(::SendDlgItemMessageW(dialog, 1136, CB_GETCOUNT, 0, 0));  // "Files of type"
      if (name) {
        ::SetDlgItemTextW(dialog, 1152, name->c_str());  // "File name"
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
      } else {
        ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      }
    });
  };
  std::optional<std::filesystem::path> picked, cancelled = std::filesystem::path("not cancelled");
  std::jthread first, second;
  application->Post([&] {
    first = user(picture.wstring());
    picked = application->ChooseFile("Add a wallpaper from a file", filters);
    second = user(std::nullopt);
    cancelled = application->ChooseFile("Add a wallpaper from a file", filters);
    application->Quit(0);
  });
  application->PostDelayed(30s, [&] { application->Quit(99); });
  EXPECT_EQ(application->Run(), 0);
  first.join();
  second.join();
  EXPECT_EQ(filterCount, 2);
  ASSERT_TRUE(picked);
  EXPECT_TRUE(std::filesystem::equivalent(*picked, picture)) << picked->string();
  EXPECT_EQ(picked->filename().wstring(), L"Bild \u2211.png");
  EXPECT_FALSE(cancelled);
  if (SUCCEEDED(com)) ::CoUninitialize();
}

}  // namespace
}  // namespace quor::platform
