// The desktop layer on Windows: our background window lives in the shell's desktop worker,
// behind the icons (see desktop_windows.h for the two layouts the shell builds). The port's
// windows belong to a thread of its own that does nothing but pump their messages, so any
// thread may call the port, and a window of ours inside the shell's never waits for a
// thread that is busy elsewhere.
#include "platform/windows/desktop_windows.h"

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_log.h"
#include "common/thread.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/windows/win32_common.h"
#include "settings/settings.h"

// <windows.h> names a function of its own OpenDesktop (OpenDesktopW); the port's is meant.
#undef OpenDesktop

namespace quor::platform {
namespace win32 {

namespace {

constexpr UINT kSpawnWorker = 0x052C;  // Progman's own message: makes the worker

std::wstring ClassOf(HWND window) {
  wchar_t name[260];
  const int length = ::GetClassNameW(window, name, 260);
  return length > 0 ? std::wstring(name, static_cast<std::size_t>(length)) : std::wstring();
}

// The first window of `windowClass` after `after` among its siblings, in Z order. Walked
// by hand: FindWindowExW's "child after" is not honoured everywhere when the two classes
// differ (Wine), and bounded, in case windows come and go while we walk.
HWND NextOfClass(HWND after, const wchar_t* windowClass) {
  HWND window = after;
  for (int step = 0; step < 4096; ++step) {
    window = ::GetWindow(window, GW_HWNDNEXT);
    if (window == nullptr) return nullptr;
    if (ClassOf(window) == windowClass) return window;
  }
  return nullptr;
}

struct Look {
  HWND progman = nullptr;
  HWND firstIconHost = nullptr;
  std::optional<DesktopWorker> found;
};

BOOL CALLBACK LookAtTopLevel(HWND top, LPARAM parameter) {
  auto& look = *reinterpret_cast<Look*>(parameter);
  const HWND view = ::FindWindowExW(top, nullptr, L"SHELLDLL_DefView", nullptr);
  if (view == nullptr) return TRUE;
  if (look.firstIconHost == nullptr) look.firstIconHost = top;
  // 24H2: the icon view stays in Progman and the worker is Progman's child behind it.
  if (top == look.progman) {
    if (const HWND child = NextOfClass(view, L"WorkerW")) {
      look.found = DesktopWorker{child, top, look.progman, ShellLayout::Progman24H2};
      return FALSE;
    }
  }
  // Classic: the next top-level WorkerW after the one holding the icons.
  if (const HWND next = NextOfClass(top, L"WorkerW")) {
    look.found = DesktopWorker{next, top, look.progman, ShellLayout::Classic};
    return FALSE;
  }
  return TRUE;
}

}  // namespace

WorkerSearch FindDesktopWorker(std::chrono::milliseconds sendTimeout, std::chrono::milliseconds lookFor, bool ask) {
  WorkerSearch search;
  const HWND progman = ::FindWindowW(L"Progman", nullptr);
  if (progman == nullptr && ask) {
    search.error = "no \"Progman\" window: the desktop shell is not running";
    return search;
  }
  std::string unanswered;
  if (ask) {
    // Bounded: a shell that hangs must not hang us. Both sends, as the shell expects them.
    for (LPARAM second : {LPARAM{0}, LPARAM{1}}) {
      DWORD_PTR result = 0;
      if (::SendMessageTimeoutW(progman, kSpawnWorker, 0x0D, second, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                                static_cast<UINT>(sendTimeout.count()), &result) == 0) {
        unanswered = "; \"Progman\" did not answer message 0x052C within " + std::to_string(sendTimeout.count()) +
                     " ms (error " + std::to_string(::GetLastError()) + ")";
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + lookFor;
  Look look;
  while (true) {
    look = Look{progman, nullptr, std::nullopt};
    ::EnumWindows(&LookAtTopLevel, reinterpret_cast<LPARAM>(&look));
    if (look.found) {
      search.found = look.found;
      return search;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::Sleep(20);
  }
  // What the shell has, for the log: its top-level windows in order, then Progman's children.
  std::string seen;
  const auto describe = [&seen](HWND parent) {
    for (HWND w = ::GetWindow(parent ? parent : ::GetDesktopWindow(), GW_CHILD); w != nullptr && seen.size() < 400;
         w = ::GetWindow(w, GW_HWNDNEXT)) {
      const std::wstring name = ClassOf(w);
      if (name != L"Progman" && name != L"WorkerW" && name != L"SHELLDLL_DefView") continue;
      seen += (seen.empty() || seen.back() == ' ' ? "" : ", ") + Narrow(name);
      if (parent == nullptr && ::FindWindowExW(w, nullptr, L"SHELLDLL_DefView", nullptr)) seen += " (icons)";
    }
  };
  describe(nullptr);
  if (progman != nullptr) {
    seen += "; in Progman: ";
    describe(progman);
  }
  if (look.firstIconHost == nullptr) {
    search.error = "no top-level window holds the icon view \"SHELLDLL_DefView\"" + unanswered;
  } else {
    search.error =
        "no desktop worker: neither a top-level \"WorkerW\" after the icon host nor a \"WorkerW\" inside "
        "\"Progman\" after \"SHELLDLL_DefView\"" +
        unanswered;
  }
  search.error += " (the shell's windows: " + seen + ")";
  return search;
}

}  // namespace win32

namespace {

using win32::ClassOf;

constexpr wchar_t kBackgroundClass[] = L"QuorLWBackgroundClass";
constexpr wchar_t kControlClass[] = L"QuorLWDesktopControlClass";
constexpr UINT kRunTask = WM_APP + 1;
constexpr UINT kStop = WM_APP + 2;

// Coordinates in physical pixels on every monitor, whatever the process was started with:
// the background window, the monitors and the windows above must agree.
class DpiScope {
 public:
  DpiScope() {
    using Set = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    static const Set set = reinterpret_cast<Set>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    set_ = set;
    if (set_ == nullptr) return;
    previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (previous_ == nullptr) previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
  ~DpiScope() {
    if (set_ != nullptr && previous_ != nullptr) set_(previous_);
  }
  DpiScope(const DpiScope&) = delete;
  DpiScope& operator=(const DpiScope&) = delete;

 private:
  DPI_AWARENESS_CONTEXT(WINAPI* set_)(DPI_AWARENESS_CONTEXT) = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

// The desktop window manager's attributes, from dwmapi.dll loaded from the system folder at
// run time (a system without it answers nothing, and every window counts as uncloaked).
HRESULT DwmAttribute(HWND window, DWORD attribute, void* value, DWORD size) {
  using Get = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);
  static const Get get = [] {
    const HMODULE dwm = ::LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dwm ? reinterpret_cast<Get>(reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmGetWindowAttribute")))
               : nullptr;
  }();
  return get ? get(window, attribute, value, size) : E_NOTIMPL;
}

constexpr DWORD kDwmExtendedFrameBounds = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS
constexpr DWORD kDwmCloaked = 14;             // DWMWA_CLOAKED

Rect ToRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// Whether `process` was started by this process, or by one it started: parents followed in
// a snapshot of all processes. A process older than we are cannot be ours (its parent's id
// may since have been given to us).
bool StartedHere(DWORD process) {
  const DWORD self = ::GetCurrentProcessId();
  if (process == 0 || process == self) return false;
  FILETIME created{}, exited{}, kernel{}, user{}, ourCreated{};
  win32::UniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  if (!handle || !::GetProcessTimes(handle.Get(), &created, &exited, &kernel, &user) ||
      !::GetProcessTimes(::GetCurrentProcess(), &ourCreated, &exited, &kernel, &user) ||
      ::CompareFileTime(&created, &ourCreated) < 0) {
    return false;
  }
  win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  std::map<DWORD, DWORD> parents;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry)) {
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  DWORD current = process;
  for (int depth = 0; depth < 16; ++depth) {  // bounded: ids may form a loop after reuse
    const auto parent = parents.find(current);
    if (parent == parents.end() || parent->second == 0) return false;
    if (parent->second == self) return true;
    current = parent->second;
  }
  return false;
}

class Win32Desktop;
std::atomic<Win32Desktop*> watching{nullptr};  // the one desktop whose watch the event hook serves

class Win32Desktop final : public Desktop {
 public:
  // Starts the window thread and finds the worker; `error` says why not when it fails.
  bool Open(std::string& error) {
    std::promise<bool> started;
    auto ready = started.get_future();
    notifier_ = StartThread([this] { Notify(); });
    thread_ = StartThread([this, &started] { Loop(started); });
    if (!ready.get()) {
      error = "the desktop's window thread could not make its window";
      return false;
    }
    const auto search = win32::FindDesktopWorker();
    if (!search.found) {
      error = search.error;
      return false;
    }
    std::lock_guard lock(mutex_);
    worker_ = *search.found;
    return true;
  }

  ~Win32Desktop() override {
    Win32Desktop* self = this;
    watching.compare_exchange_strong(self, nullptr);
    DestroyBackgroundWindow();
    if (control_ != nullptr) ::PostMessageW(control_, kStop, 0, 0);
    thread_ = std::jthread();
    {
      std::lock_guard lock(noticesMutex_);
      noticesEnd_ = true;
    }
    noticesChanged_.notify_one();
    notifier_ = std::jthread();  // waits for it
  }

  // ---- background window ------------------------------------------------------------

  bool CreateBackgroundWindow() override {
    bool created = false;
    OnThread([&] { created = Create(); });
    return created;
  }

  void DestroyBackgroundWindow() override {
    OnThread([&] {
      HWND window;
      {
        std::lock_guard lock(mutex_);
        window = std::exchange(window_, nullptr);
        FreeBacking();
      }
      if (window == nullptr) return;
      ::DestroyWindow(window);
      ::UnregisterClassW(kBackgroundClass, ::GetModuleHandleW(nullptr));
    });
  }

  void ShowBackgroundWindow(const Rect& placement) override {
    OnThread([&] {
      DpiScope dpi;
      HWND window, worker;
      {
        std::lock_guard lock(mutex_);
        window = window_;
        worker = worker_.worker;
      }
      if (window == nullptr) return;
      const int width = std::max(1, placement.Width());
      const int height = std::max(1, placement.Height());
      // The placement is relative to the virtual screen; the window's to its parent's client
      // area, which starts at the virtual screen's origin on a real shell.
      POINT parentOrigin{0, 0};
      ::ClientToScreen(worker, &parentOrigin);
      const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN) + placement.left - parentOrigin.x;
      const int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN) + placement.top - parentOrigin.y;
      {
        std::lock_guard lock(mutex_);
        if (width != backingWidth_ || height != backingHeight_) MakeBacking(width, height);
        repaintNextDraw_ = true;
      }
      // Shown and raised above its siblings in the worker.
      ::SetWindowPos(window, HWND_TOP, x, y, width, height, SWP_SHOWWINDOW | SWP_NOACTIVATE);
      ::InvalidateRect(window, nullptr, FALSE);
      ::UpdateWindow(window);
    });
  }

  void HideBackgroundWindow() override {
    OnThread([&] {
      HWND window;
      {
        std::lock_guard lock(mutex_);
        window = window_;
      }
      // Not under the lock: hiding sends messages to the window, whose procedure takes it.
      if (window != nullptr) ::ShowWindow(window, SW_HIDE);
    });
  }

  void ClearBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return;
    if (bits_ == nullptr) {
      ::InvalidateRect(window_, nullptr, TRUE);  // the class's black brush
      return;
    }
    ::GdiFlush();
    std::memset(bits_, 0, backingStride_ * static_cast<std::size_t>(backingHeight_));
    BlitLocked(0, 0, backingWidth_, backingHeight_);
  }

  bool DrawFrame(const Rect& area, const BgrImage& frame) override {
    if (frame.data == nullptr || frame.bytesPerPixel != 3 || frame.width <= 0 || frame.height <= 0) return false;
    std::lock_guard lock(mutex_);
    if (window_ == nullptr || bits_ == nullptr) return false;
    // Into the backing picture (which repaints the window when it is uncovered), clipped to
    // it, then onto the window.
    const int left = std::max(0, area.left), top = std::max(0, area.top);
    const int right = std::min(backingWidth_, area.left + frame.width);
    const int bottom = std::min(backingHeight_, area.top + frame.height);
    if (right <= left || bottom <= top) return true;
    ::GdiFlush();
    const std::size_t bytes = static_cast<std::size_t>(right - left) * 3;
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* source =
          frame.data + static_cast<std::size_t>(y - area.top) * frame.stride + static_cast<std::size_t>(left - area.left) * 3;
      std::memcpy(bits_ + static_cast<std::size_t>(y) * backingStride_ + static_cast<std::size_t>(left) * 3, source,
                  bytes);
    }
    BlitLocked(left, top, right - left, bottom - top);
    // The first drawing after the window was shown may reach the screen before the window
    // does, and be lost (seen under Wine: a picture, drawn once, stayed black): the window's
    // own thread paints it again from the backing picture. Later frames need no such help.
    if (repaintNextDraw_) {
      repaintNextDraw_ = false;
      const RECT drawn{left, top, right, bottom};
      ::InvalidateRect(window_, &drawn, FALSE);
    }
    return true;
  }

  void BackgroundOrigin(int& x, int& y) override {
    DpiScope dpi;
    POINT origin{0, 0};
    std::lock_guard lock(mutex_);
    if (window_ != nullptr) ::ClientToScreen(window_, &origin);
    x = origin.x;
    y = origin.y;
  }

  // ---- monitors and windows ---------------------------------------------------------

  MonitorLayout Monitors() override {
    DpiScope dpi;
    std::vector<HMONITOR> handles;
    ::EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM list) -> BOOL {
          reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(monitor);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&handles));
    MonitorLayout layout;
    for (HMONITOR handle : handles) {
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (!::GetMonitorInfoW(handle, &info)) {
        layout.monitors.emplace_back();  // keeps its index
        continue;
      }
      layout.monitors.push_back(ToRect(info.rcMonitor));
      if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) {
        layout.primaryLeft = info.rcMonitor.left;  // (0, 0) on Windows
        layout.primaryTop = info.rcMonitor.top;
      }
    }
    layout.primaryWidth = ::GetSystemMetrics(SM_CXSCREEN);
    layout.primaryHeight = ::GetSystemMetrics(SM_CYSCREEN);
    const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN), y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    layout.virtualScreen = {x, y, x + ::GetSystemMetrics(SM_CXVIRTUALSCREEN), y + ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    return layout;
  }

  // The screen saver runs (monitors switched off are not told here: the power-setting
  // notice needs a window of its own).
  bool ScreenBlanked() override {
    BOOL running = FALSE;
    return ::SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0) && running;
  }

  std::vector<ScreenWindow> WindowsTopFirst() override {
    DpiScope dpi;
    struct Walk {
      std::vector<HWND> windows;
    } walk;
    ::EnumWindows(
        [](HWND window, LPARAM list) -> BOOL {
          reinterpret_cast<Walk*>(list)->windows.push_back(window);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    HWND ourTop = nullptr;
    win32::DesktopWorker worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_;
      if (window_ != nullptr) ourTop = ::GetAncestor(window_, GA_ROOT);
    }
    std::vector<ScreenWindow> windows;
    windows.reserve(walk.windows.size());
    for (HWND handle : walk.windows) {
      ScreenWindow window;
      window.desktop = handle == ourTop || handle == worker.iconHost || handle == worker.worker ||
                       handle == worker.progman;
      // Minimised windows keep their style's visible bit but sit off the monitors.
      window.visible = ::IsWindowVisible(handle) && !::IsIconic(handle);
      DWORD cloaked = 0;
      window.cloaked = SUCCEEDED(DwmAttribute(handle, kDwmCloaked, &cloaked, sizeof cloaked)) && cloaked != 0;
      if ((::GetWindowLongPtrW(handle, GWL_EXSTYLE) & WS_EX_LAYERED) != 0) {
        BYTE alpha = 255;
        DWORD flags = 0;
        // A layered window whose attributes cannot be read (drawn with UpdateLayeredWindow)
        // counts as opaque.
        window.translucent = ::GetLayeredWindowAttributes(handle, nullptr, &alpha, &flags) && alpha < 255;
      }
      // What shows of the window: without the invisible resizing borders Windows 10 adds.
      RECT frame{};
      if (FAILED(DwmAttribute(handle, kDwmExtendedFrameBounds, &frame, sizeof frame)) || frame.right <= frame.left) {
        ::GetWindowRect(handle, &frame);
      }
      window.frame = ToRect(frame);
      windows.push_back(window);
    }
    return windows;
  }

  // ---- runner windows ----------------------------------------------------------------

  std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view windowClass) override {
    HWND worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_.worker;
    }
    if (worker == nullptr || !::IsWindow(worker)) {
      // The shell may have replaced it; look again without asking for one.
      const auto search = win32::FindDesktopWorker(std::chrono::milliseconds(0), std::chrono::milliseconds(0), false);
      if (!search.found) return {};
      worker = search.found->worker;
    }
    // Runners put their windows into the worker (or into our window inside it).
    struct Walk {
      std::wstring wanted;
      std::vector<HWND> found;
    } walk{win32::Widen(windowClass), {}};
    ::EnumChildWindows(
        worker,
        [](HWND window, LPARAM parameter) -> BOOL {
          auto& w = *reinterpret_cast<Walk*>(parameter);
          if (ClassOf(window) == w.wanted) w.found.push_back(window);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    std::vector<OwnedWindow> found;
    for (HWND window : walk.found) {
      DWORD process = 0;
      ::GetWindowThreadProcessId(window, &process);
      found.push_back({reinterpret_cast<std::uint64_t>(window), static_cast<ProcessId>(process), StartedHere(process)});
    }
    return found;
  }

  void WatchDesktopWindowsOfClass(std::string_view windowClass, std::function<void()> arrived) override {
    {
      std::lock_guard lock(watchMutex_);
      watchedClass_ = win32::Widen(windowClass);
      arrived_ = std::move(arrived);
    }
    watching.store(this);
    OnThread([&] {
      if (showHook_ != nullptr) return;
      // Out of context: the events come to this thread's message loop.
      showHook_ = ::SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, &Win32Desktop::OnWinEvent, 0, 0,
                                    WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
      parentHook_ = ::SetWinEventHook(EVENT_OBJECT_PARENTCHANGE, EVENT_OBJECT_PARENTCHANGE, nullptr,
                                      &Win32Desktop::OnWinEvent, 0, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    });
  }

  // ---- system picture ----------------------------------------------------------------

  bool SetSystemPicture(const BgrImage* picture) override {
    const std::filesystem::path file = GetAppDataFolder() / "System picture.bmp";
    constexpr UINT kFlags = SPIF_UPDATEINIFILE | SPIF_SENDCHANGE;
    if (picture == nullptr) {
      // Only a picture we set is taken away.
      wchar_t current[MAX_PATH + 1] = {};
      if (!::SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0) ||
          !win32::SamePath(current, file)) {
        return true;
      }
      // Back to the system's default picture; where the system takes that to be the picture
      // it was last given (Wine), no picture at all.
      bool removed = ::SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, nullptr, kFlags) != 0;
      if (::SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0) && win32::SamePath(current, file)) {
        wchar_t none[] = L"";
        removed = ::SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, none, kFlags) != 0;
      }
      RestoreStyle();
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      return removed;
    }
    if (picture->data == nullptr || picture->width <= 0 || picture->height <= 0) return false;
    // The system takes a file. The picture already covers the virtual screen monitor by
    // monitor, so it is shown spanned, pixel for pixel.
    if (!platform::WriteFileAtomically(file, BitmapFile(*picture), platform::FileMode::Binary)) {
      DebugLogF("Couldn't write the system picture {}\n", win32::Narrow(file.native()));
      return false;
    }
    KeepStyle();
    SetDesktopValue(L"WallpaperStyle", L"22");  // span
    SetDesktopValue(L"TileWallpaper", L"0");
    std::wstring path = file.native();
    if (!::SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, path.data(), kFlags)) {
      DebugLogF("SystemParametersInfoW(SPI_SETDESKWALLPAPER) failed: {}\n", ::GetLastError());
      RestoreStyle();
      return false;
    }
    return true;
  }

  void SetDisplayChangeHandler(std::function<void()> handler) override {
    std::lock_guard lock(handlerMutex_);
    displayChanged_ = std::move(handler);
  }

 private:
  // ---- the window thread ---------------------------------------------------------------

  void Loop(std::promise<bool>& started) {
    DpiScope dpi;  // for the thread's life: its windows are per-monitor aware
    threadId_ = ::GetCurrentThreadId();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Desktop::ControlProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kControlClass;
    const bool registered = ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    // A hidden top-level window: only top-level windows hear of display changes.
    control_ = registered ? ::CreateWindowExW(WS_EX_TOOLWINDOW, kControlClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                              nullptr, instance, this)
                          : nullptr;
    started.set_value(control_ != nullptr);
    if (control_ == nullptr) return;
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (showHook_ != nullptr) ::UnhookWinEvent(showHook_);
    if (parentHook_ != nullptr) ::UnhookWinEvent(parentHook_);
  }

  // Runs `task` on the window thread and waits for it.
  void OnThread(const std::function<void()>& task) {
    if (::GetCurrentThreadId() == threadId_ || control_ == nullptr) {
      task();
      return;
    }
    ::SendMessageW(control_, kRunTask, 0, reinterpret_cast<LPARAM>(&task));
  }

  static LRESULT CALLBACK ControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Desktop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case kRunTask:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 0;
      case kStop:
        ::DestroyWindow(window);
        ::PostQuitMessage(0);
        return 0;
      case WM_DISPLAYCHANGE:
        if (self != nullptr) {
          self->Later([self] {
            std::lock_guard lock(self->handlerMutex_);
            if (self->displayChanged_) self->displayChanged_();
          });
        }
        break;
      case WM_CLOSE:  // only kStop ends it
        return 0;
      default: break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  static LRESULT CALLBACK BackgroundProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Desktop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_PAINT) {
      PAINTSTRUCT paint;
      const HDC dc = ::BeginPaint(window, &paint);
      {
        std::lock_guard lock(self->mutex_);
        const RECT& r = paint.rcPaint;
        if (self->memory_ != nullptr) {
          ::BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, self->memory_, r.left, r.top, SRCCOPY);
          ::GdiFlush();
        } else {
          ::FillRect(dc, &r, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
        }
      }
      ::EndPaint(window, &paint);
      return 0;
    }
    if (self != nullptr && message == WM_ERASEBKGND) {
      std::lock_guard lock(self->mutex_);
      if (self->memory_ != nullptr) return 1;  // WM_PAINT covers everything from the backing picture
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  static void CALLBACK OnWinEvent(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD, DWORD) {
    if (object != OBJID_WINDOW || child != CHILDID_SELF || window == nullptr) return;
    Win32Desktop* self = watching.load();
    if (self != nullptr) self->OnWindowShown(window);
  }

  // A window of the watched class that came into the worker.
  void OnWindowShown(HWND window) {
    std::function<void()> arrived;
    {
      std::lock_guard lock(watchMutex_);
      if (!arrived_ || ClassOf(window) != watchedClass_) return;
      arrived = arrived_;
    }
    HWND worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_.worker;
    }
    if (worker != nullptr && ::IsChild(worker, window)) Later(std::move(arrived));
  }

  // Notices are handed to the core from a thread of their own: the core may be waiting for
  // this window thread (placing the window) while holding the lock its handler takes.
  void Later(std::function<void()> task) {
    {
      std::lock_guard lock(noticesMutex_);
      notices_.push_back(std::move(task));
    }
    noticesChanged_.notify_one();
  }

  // A flag of our own rather than a stop-token wait: with this toolchain's standard library,
  // removing the stop callback such a wait registers can hang (see stoppable_sleep.h).
  void Notify() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(noticesMutex_);
        noticesChanged_.wait(lock, [this] { return noticesEnd_ || !notices_.empty(); });
        if (noticesEnd_) return;
        task = std::move(notices_.front());
        notices_.pop_front();
      }
      task();
    }
  }

  bool Create() {
    DpiScope dpi;
    {
      std::lock_guard lock(mutex_);
      if (window_ != nullptr) return true;
    }
    // Each creation asks again: the shell may have replaced its worker after a display change.
    const auto search = win32::FindDesktopWorker();
    if (!search.found) {
      DebugLogF("Couldn't find the desktop worker: {}\n", search.error);
      return false;
    }
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Desktop::BackgroundProc;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = kBackgroundClass;
    if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      DebugLogF("Couldn't register the window class: {}\n", ::GetLastError());
      return false;
    }
    // A child of the worker, hidden until positioned. No notices to the shell's thread about
    // it: we never wait for the shell.
    const HWND window = ::CreateWindowExW(WS_EX_NOPARENTNOTIFY, kBackgroundClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0,
                                          1024, 768, search.found->worker, nullptr, instance, this);
    if (window == nullptr) {
      DebugLogF("Couldn't create the background window: {}\n", ::GetLastError());
      ::UnregisterClassW(kBackgroundClass, instance);
      return false;
    }
    std::lock_guard lock(mutex_);
    worker_ = *search.found;
    window_ = window;
    return true;
  }

  // The backing picture: 24-bit rows top to bottom, as the frames come. Under mutex_.
  void MakeBacking(int width, int height) {
    FreeBacking();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr) {
      DebugLogF("Couldn't make a {} x {} picture for the background window\n", width, height);
      return;
    }
    memory_ = ::CreateCompatibleDC(nullptr);
    previous_ = ::SelectObject(memory_, bitmap_);
    bits_ = static_cast<std::uint8_t*>(bits);
    backingWidth_ = width;
    backingHeight_ = height;
    backingStride_ = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    std::memset(bits_, 0, backingStride_ * static_cast<std::size_t>(height));
  }

  void FreeBacking() {
    if (memory_ != nullptr) {
      ::SelectObject(memory_, previous_);
      ::DeleteDC(memory_);
    }
    if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
    memory_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    backingWidth_ = backingHeight_ = 0;
    backingStride_ = 0;
  }

  // From the backing picture onto the window. Under mutex_; sends nothing to any window.
  void BlitLocked(int x, int y, int width, int height) {
    const HDC dc = ::GetDC(window_);
    if (dc == nullptr) return;
    ::BitBlt(dc, x, y, width, height, memory_, x, y, SRCCOPY);
    ::GdiFlush();
    ::ReleaseDC(window_, dc);
  }

  // A 24-bit bottom-up bitmap file of the picture.
  static std::string BitmapFile(const BgrImage& picture) {
    const std::size_t stride = (static_cast<std::size_t>(picture.width) * 3 + 3) & ~std::size_t{3};
    const std::size_t pixels = stride * static_cast<std::size_t>(picture.height);
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels);
    info.biSize = sizeof info;
    info.biWidth = picture.width;
    info.biHeight = picture.height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = static_cast<DWORD>(pixels);
    std::string bytes(file.bfOffBits + pixels, '\0');
    std::memcpy(bytes.data(), &file, sizeof file);
    std::memcpy(bytes.data() + sizeof file, &info, sizeof info);
    for (int y = 0; y < picture.height; ++y) {
      std::memcpy(bytes.data() + file.bfOffBits + static_cast<std::size_t>(picture.height - 1 - y) * stride,
                  picture.data + static_cast<std::size_t>(y) * picture.stride, static_cast<std::size_t>(picture.width) * 3);
    }
    return bytes;
  }

  static std::optional<std::wstring> DesktopValue(const wchar_t* name) {
    wchar_t value[64];
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(value);
  }

  static void SetDesktopValue(const wchar_t* name, const std::wstring& value) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name, REG_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  // The user's own picture style, put back when our picture goes.
  void KeepStyle() {
    std::lock_guard lock(styleMutex_);
    if (keptStyle_) return;
    keptStyle_ = true;
    style_ = DesktopValue(L"WallpaperStyle");
    tile_ = DesktopValue(L"TileWallpaper");
  }

  void RestoreStyle() {
    std::lock_guard lock(styleMutex_);
    if (!keptStyle_) return;
    keptStyle_ = false;
    if (style_) SetDesktopValue(L"WallpaperStyle", *style_);
    if (tile_) SetDesktopValue(L"TileWallpaper", *tile_);
  }

  std::mutex noticesMutex_;
  std::condition_variable noticesChanged_;
  std::deque<std::function<void()>> notices_;
  bool noticesEnd_ = false;  // under noticesMutex_
  std::jthread notifier_;  // stopped by the destructor
  std::jthread thread_;
  // Set before Open returns, then only read.
  DWORD threadId_ = 0;
  HWND control_ = nullptr;
  HWINEVENTHOOK showHook_ = nullptr;    // window thread only
  HWINEVENTHOOK parentHook_ = nullptr;  // window thread only

  std::mutex mutex_;  // the window, the worker and the backing picture
  win32::DesktopWorker worker_;
  HWND window_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HDC memory_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  std::uint8_t* bits_ = nullptr;
  int backingWidth_ = 0;
  int backingHeight_ = 0;
  std::size_t backingStride_ = 0;
  bool repaintNextDraw_ = false;  // set when the window is shown

  std::mutex handlerMutex_;
  std::function<void()> displayChanged_;

  std::mutex watchMutex_;
  std::wstring watchedClass_;
  std::function<void()> arrived_;

  std::mutex styleMutex_;
  bool keptStyle_ = false;
  std::optional<std::wstring> style_;
  std::optional<std::wstring> tile_;
};

}  // namespace

std::unique_ptr<Desktop> OpenDesktop() {
  // Best effort: the whole process in physical pixels. Refused when the manifest or an
  // earlier call already chose; the port's own calls say so for themselves either way.
  using SetProcess = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (const auto set = reinterpret_cast<SetProcess>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  auto desktop = std::make_unique<Win32Desktop>();
  std::string error;
  if (!desktop->Open(error)) {
    DebugLogF("Couldn't set up the desktop: {}\n", error);
    return nullptr;
  }
  return desktop;
}

}  // namespace quor::platform
