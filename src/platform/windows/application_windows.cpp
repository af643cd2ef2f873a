// The program's shell on Windows: a hidden window of class "quorWallpaperHiddenWin" on the
// UI thread and its message loop; the tray icon and its popup menu; message boxes, web
// pages and the file dialog.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/debug_log.h"
#include "common/thread.h"
#include "platform/application.h"
#include "platform/windows/tray_shell_windows.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

constexpr wchar_t kClassName[] = L"quorWallpaperHiddenWin";
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT kIconId = 5000;
// Without a tray (the shell not yet started, or slow at login) the icon is tried again this
// often, besides on the shell's "TaskbarCreated".
constexpr UINT kTrayRetryMs = 2000;
constexpr UINT_PTR kTrayRetryTimer = ~UINT_PTR{0};  // posted work's timers count up from 1
// How long closing the program waits for its open message boxes to go.
constexpr auto kBoxCloseDeadline = std::chrono::seconds(5);

template <std::size_t N>
void CopyTruncated(wchar_t (&target)[N], const std::wstring& text) {
  const std::size_t count = std::min(text.size(), N - 1);
  std::copy_n(text.data(), count, target);
  target[count] = L'\0';
}

// The open message boxes, shared with their threads (which may outlive the application).
struct MessageBoxes {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, DWORD> open;  // caption, text -> its thread (0: starting)
};

BOOL CALLBACK CloseBox(HWND window, LPARAM) {
  wchar_t className[16]{};
  ::GetClassNameW(window, className, 16);
  if (std::wstring_view(className) == L"#32770") ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

BOOL CALLBACK CancelDialog(HWND window, LPARAM) {
  wchar_t className[16]{};
  ::GetClassNameW(window, className, 16);
  if (std::wstring_view(className) == L"#32770") ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  return TRUE;
}

class Win32Application final : public Application {
 public:
  Win32Application() {
    instance_ = ::GetModuleHandleW(nullptr);
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Application::WindowProc;
    windowClass.hInstance = instance_;
    windowClass.lpszClassName = kClassName;
    registered_ = ::RegisterClassExW(&windowClass) != 0;
    // A hidden top-level window rather than a message-only one: only top-level windows
    // hear that the session ends and that the shell restarted, and a newer instance finds
    // this one by it.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance_, this);
    if (window_ == nullptr) DebugLogF("Couldn't create the program's window: {}\n", ::GetLastError());
  }

  ~Win32Application() override {
    RemoveTrayIcon();
    CloseMessageBoxes();
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (registered_) ::UnregisterClassW(kClassName, instance_);
  }

  int Run() override {
    MSG message{};
    while (true) {
      const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) break;  // WM_QUIT
      if (got < 0) return 1;
      // Tab moves between the controls of our windows (the configurator's), as in a dialog.
      // Only Tab: the dialog manager's Enter and Escape would reach those windows as
      // commands of controls they do not have.
      if ((message.message == WM_KEYDOWN || message.message == WM_KEYUP || message.message == WM_CHAR) &&
          message.wParam == VK_TAB) {
        const HWND root = ::GetAncestor(message.hwnd, GA_ROOT);
        if (root != nullptr && ::IsDialogMessageW(root, &message)) continue;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
  }

  void Quit(int code) override { ::PostQuitMessage(code); }

  void Post(std::function<void()> task) override {
    {
      std::lock_guard lock(postedMutex_);
      posted_.push_back(std::move(task));
    }
    // One message per task is enough to wake the loop; the queue keeps their order.
    if (window_ != nullptr) ::PostMessageW(window_, kRunPosted, 0, 0);
  }

  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    // Timers belong to the window's thread: set on the UI thread.
    Post([this, delay, task = std::move(task)]() mutable {
      const UINT_PTR id = nextTimer_++;
      delayed_.emplace(id, std::move(task));
      const auto ms = std::clamp<std::int64_t>(delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
      if (::SetTimer(window_, id, static_cast<UINT>(ms), nullptr) == 0) {
        auto now = std::move(delayed_[id]);
        delayed_.erase(id);
        now();
      }
    });
  }

  // Each box runs its own modal loop on a thread of its own: the caller never waits, and the
  // UI thread goes on with its work (menus, posted tasks, shutdown) while a box is open.
  void ShowMessage(std::string text, std::string caption, MessageIcon icon) override {
    auto key = std::make_pair(caption, text);
    {
      std::lock_guard lock(boxes_->mutex);
      // One box per message at a time: fifty requests for a broken file are one message for
      // the user, not fifty windows.
      if (!boxes_->open.emplace(key, 0).second) return;
    }
    const UINT flags = MB_OK | MB_SETFOREGROUND | MB_TOPMOST |
                       (icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONINFORMATION);
    StartThread([boxes = boxes_, key = std::move(key), wideText = win32::Widen(text),
                 wideCaption = win32::Widen(caption), flags] {
      {
        std::lock_guard lock(boxes->mutex);
        boxes->open[key] = ::GetCurrentThreadId();
      }
      ::MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(), flags);
      {
        std::lock_guard lock(boxes->mutex);
        boxes->open.erase(key);
      }
      boxes->changed.notify_all();
    }).detach();  // holds only the shared list: it may end after the application
  }

  void ShowTrayIcon(const std::string& tooltip, std::function<void(bool inTray)> inTray) override {
    tooltip_ = win32::Widen(tooltip);
    inTray_ = std::move(inTray);
    wantIcon_ = true;
    UpdateTray();
  }

  void ShowBalloon(const std::string& title, const std::string& text) override {
    if (!iconAdded_) return;
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_INFO;
    CopyTruncated(data.szInfoTitle, win32::Widen(title));
    CopyTruncated(data.szInfo, win32::Widen(text));
    data.dwInfoFlags = NIIF_INFO;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) DebugLog("Couldn't show the balloon\n");
  }

  void RemoveTrayIcon() override {
    wantIcon_ = false;
    inTray_ = nullptr;
    if (window_ != nullptr) ::KillTimer(window_, kTrayRetryTimer);
    if (!iconAdded_) return;
    NOTIFYICONDATAW data = IconData();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    iconAdded_ = false;
  }

  void SetTrayMenu(std::function<TrayMenu()> build,
                   std::function<void(int command, const TrayMenu& menu)> chosen) override {
    build_ = std::move(build);
    chosen_ = std::move(chosen);
  }

  void OpenPage(const std::string& address) override {
    if (!win32::IsWebPageAddress(address)) {
      DebugLogF("Not a web page address, not opened: {}\n", address);
      return;
    }
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", win32::Widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) DebugLogF("Couldn't open {}: {}\n", address, result);
  }

  // The dialog runs on a thread of its own, in a single-threaded apartment of its own: this
  // thread's COM may already be multithreaded (pictures, WMI), where the shell's dialog does
  // not work. Meanwhile this thread goes on with its work, as under any modal dialog.
  std::optional<std::filesystem::path> ChooseFile(const std::string& title,
                                                  const std::vector<FileFilter>& filters) override {
    if (dialogOpen_) return std::nullopt;  // asked again from the tray while one is open
    dialogOpen_ = true;
    std::optional<std::filesystem::path> chosen;
    std::atomic<bool> done{false};
    std::atomic<DWORD> dialogThread{0};
    std::jthread worker = StartThread([&] {
      dialogThread = ::GetCurrentThreadId();
      const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      chosen = ShowFileDialog(title, filters);
      if (SUCCEEDED(com)) ::CoUninitialize();
      done = true;
      ::PostMessageW(window_, WM_NULL, 0, 0);  // wakes the loop below
    });
    std::optional<int> quit;
    while (!done) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      MSG message{};
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          // The program ends: the dialog is cancelled and the quit goes on to the main loop.
          quit = static_cast<int>(message.wParam);
          if (const DWORD thread = dialogThread) ::EnumThreadWindows(thread, &CancelDialog, 0);
          continue;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      if (quit && !done) {
        if (const DWORD thread = dialogThread) ::EnumThreadWindows(thread, &CancelDialog, 0);
        ::Sleep(20);  // the dialog may not have had its window yet
      }
    }
    worker.join();
    dialogOpen_ = false;
    if (quit) ::PostQuitMessage(*quit);
    return chosen;
  }

  void SetTerminationHandler(std::function<void()> handler) override { terminate_ = std::move(handler); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Application*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (const auto handled = self->Handle(message, wParam, lParam)) return *handled;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  std::optional<LRESULT> Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == taskbarCreated_ && taskbarCreated_ != 0) {
      // The shell (re)started: its tray knows no icons.
      iconAdded_ = false;
      if (wantIcon_) UpdateTray();
      return 0;
    }
    switch (message) {
      case kRunPosted:
        RunPosted();
        return 0;
      case kTrayCallback:
        // With NOTIFYICON_VERSION_4 the event is in the low word (the icon id in the high).
        switch (LOWORD(lParam)) {
          case WM_LBUTTONDOWN:
          case WM_RBUTTONDOWN:
          case NIN_KEYSELECT:
            if (wantIcon_) OpenMenu();
            break;
          default:
            break;
        }
        return 0;
      case WM_TIMER: {
        ::KillTimer(window_, wParam);
        if (wParam == kTrayRetryTimer) {
          if (wantIcon_ && !iconAdded_) UpdateTray();
          return 0;
        }
        const auto found = delayed_.find(wParam);
        if (found == delayed_.end()) return 0;
        auto task = std::move(found->second);
        delayed_.erase(found);
        task();
        return 0;
      }
      case WM_CLOSE:
        // Asked to end (a newer instance, a task manager): the program's exit path, in order.
        Terminate();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wParam) {
          RemoveTrayIcon();
          Terminate();
        }
        return 0;
      default:
        return std::nullopt;
    }
  }

  NOTIFYICONDATAW IconData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  // Adds the icon when it is not in a tray yet, tells `inTray_` the outcome and, without a
  // tray, tries again later.
  void UpdateTray() {
    if (!iconAdded_) iconAdded_ = AddIcon();
    if (!iconAdded_) ::SetTimer(window_, kTrayRetryTimer, kTrayRetryMs, nullptr);
    if (inTray_) inTray_(iconAdded_);
  }

  bool AddIcon() {
    if (window_ == nullptr) return false;
    if (icon_ == nullptr) icon_ = win32::LoadProgramIcon(instance_);
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallback;
    data.hIcon = icon_;
    CopyTruncated(data.szTip, tooltip_);
    // An icon the shell still holds (a restart it announced twice) takes the modification.
    if (!::Shell_NotifyIconW(NIM_ADD, &data) && !::Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  void OpenMenu() {
    if (!build_ || menuOpen_) return;
    menuOpen_ = true;
    const TrayMenu model = build_();
    HMENU menu = win32::BuildPopupMenu(model.items);
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(window_);
    const int command = static_cast<int>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                          at.x, at.y, 0, window_, nullptr));
    // Lets the menu close properly when it is opened again at once.
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    menuOpen_ = false;
    if (chosen_) chosen_(command, model);
  }

  std::optional<std::filesystem::path> ShowFileDialog(const std::string& title,
                                                      const std::vector<FileFilter>& filters) {
    IFileOpenDialog* dialog = nullptr;
    HRESULT result =
        ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
    if (FAILED(result)) {
      DebugLogF("Couldn't create the file dialog: {:#x}\n", static_cast<unsigned>(result));
      return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(win32::Widen(title).c_str());
    std::vector<std::wstring> names, specs;
    for (const FileFilter& filter : filters) {
      std::wstring spec;
      for (const std::string& pattern : filter.patterns) spec += (spec.empty() ? L"" : L";") + win32::Widen(pattern);
      names.push_back(win32::Widen(filter.name));
      specs.push_back(spec.empty() ? L"*" : spec);
    }
    std::vector<COMDLG_FILTERSPEC> types;
    for (std::size_t i = 0; i < names.size(); ++i) types.push_back({names[i].c_str(), specs[i].c_str()});
    if (!types.empty()) dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());

    std::optional<std::filesystem::path> chosen;
    IShellItem* item = nullptr;
    // Cancelling is an error result of Show: nothing is chosen then.
    if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&item))) {
      wchar_t* path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
        chosen = std::filesystem::path(path);
        ::CoTaskMemFree(path);
      }
      item->Release();
    }
    dialog->Release();
    return chosen;
  }

  void CloseMessageBoxes() {
    std::unique_lock lock(boxes_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + kBoxCloseDeadline;
    while (!boxes_->open.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& [key, thread] : boxes_->open) {
        if (thread != 0) ::EnumThreadWindows(thread, &CloseBox, 0);
      }
      boxes_->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  void Terminate() {
    if (terminate_) {
      terminate_();
    } else {
      Quit(0);
    }
  }

  void RunPosted() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(postedMutex_);
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
    }
  }

  HINSTANCE instance_ = nullptr;
  bool registered_ = false;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;

  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;  // under postedMutex_
  std::shared_ptr<MessageBoxes> boxes_ = std::make_shared<MessageBoxes>();

  // UI thread only.
  std::map<UINT_PTR, std::function<void()>> delayed_;
  UINT_PTR nextTimer_ = 1;
  std::function<void()> terminate_;
  std::function<TrayMenu()> build_;
  std::function<void(int, const TrayMenu&)> chosen_;
  bool menuOpen_ = false;
  bool dialogOpen_ = false;
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  std::function<void(bool)> inTray_;
  bool wantIcon_ = false;
  bool iconAdded_ = false;
};

}  // namespace

std::unique_ptr<Application> CreateApplication() { return std::make_unique<Win32Application>(); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // The narrow arguments are in the ANSI code page, which loses names outside it: the wide
  // command line has them all.
  int count = 0;
  if (wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(win32::Narrow(words[i]));
    ::LocalFree(words);
    return arguments;
  }
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace quor::platform
