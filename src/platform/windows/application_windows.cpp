// The program's shell on Windows: a hidden window of class "quorWallpaperHiddenWin" on the
// UI thread and its message loop. Until the tray and the message boxes are built, the
// icon, balloons, boxes and web pages are only written to the debug log.
#include <windows.h>

#include <deque>
#include <map>
#include <mutex>

#include "common/debug_log.h"
#include "platform/application.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

constexpr wchar_t kClassName[] = L"quorWallpaperHiddenWin";
constexpr UINT kRunPosted = WM_APP + 1;

class Win32Application final : public Application {
 public:
  Win32Application() {
    instance_ = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Application::WindowProc;
    windowClass.hInstance = instance_;
    windowClass.lpszClassName = kClassName;
    registered_ = ::RegisterClassExW(&windowClass) != 0;
    // A hidden top-level window rather than a message-only one: only top-level windows
    // hear that the session ends, and a newer instance finds this one by it.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance_, this);
    if (window_ == nullptr) DebugLogF("Couldn't create the program's window: {}\n", ::GetLastError());
  }

  ~Win32Application() override {
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (registered_) ::UnregisterClassW(kClassName, instance_);
  }

  int Run() override {
    MSG message{};
    while (true) {
      const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) break;  // WM_QUIT
      if (got < 0) return 1;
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

  void ShowMessage(std::string text, std::string caption, MessageIcon /*icon*/) override {
    DebugLogF("Message box \"{}\": {}\n", caption, text);
  }

  void ShowTrayIcon(const std::string& /*tooltip*/, std::function<void(bool inTray)> inTray) override {
    if (inTray) Post([inTray = std::move(inTray)] { inTray(false); });
  }
  void ShowBalloon(const std::string& title, const std::string& text) override {
    DebugLogF("Balloon \"{}\": {}\n", title, text);
  }
  void RemoveTrayIcon() override {}
  void SetTrayMenu(std::function<TrayMenu()> build,
                   std::function<void(int command, const TrayMenu& menu)> chosen) override {
    build_ = std::move(build);
    chosen_ = std::move(chosen);
  }

  void OpenPage(const std::string& address) override { DebugLogF("Web page: {}\n", address); }

  // No file dialog yet: nothing is chosen.
  std::optional<std::filesystem::path> ChooseFile(const std::string&, const std::vector<FileFilter>&) override {
    return std::nullopt;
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
      if (const auto handled = self->Handle(message, wParam)) return *handled;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  std::optional<LRESULT> Handle(UINT message, WPARAM wParam) {
    switch (message) {
      case kRunPosted:
        RunPosted();
        return 0;
      case WM_TIMER: {
        ::KillTimer(window_, wParam);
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
        if (wParam) Terminate();
        return 0;
      default:
        return std::nullopt;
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

  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;  // under postedMutex_

  // UI thread only.
  std::map<UINT_PTR, std::function<void()>> delayed_;
  UINT_PTR nextTimer_ = 1;
  std::function<void()> terminate_;
  std::function<TrayMenu()> build_;
  std::function<void(int, const TrayMenu&)> chosen_;
};

}  // namespace

std::unique_ptr<Application> CreateApplication() { return std::make_unique<Win32Application>(); }

}  // namespace quor::platform
