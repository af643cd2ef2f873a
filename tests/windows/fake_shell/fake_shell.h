#pragma once

// A stand-in for the Windows shell's desktop windows, for the desktop tests under Wine
// (which has no Progman or WorkerW). Layouts:
//   classic  Progman holds the icon view; message 0x052C moves the view into a new top-level
//            "WorkerW" and puts an empty top-level "WorkerW" right behind it (the worker).
//   24h2     Progman holds the icon view; message 0x052C gives Progman a "WorkerW" child
//            placed after (below) the view.
//   stuck    Progman holds the icon view and ignores 0x052C: no worker anywhere.
//   hung     Progman exists but its thread never reads its messages.
// The icon view and its host are small, so what is drawn behind them shows. Run as a program
// of its own (fake_shell.cpp), or on a thread of the test program, where what our window
// draws can be read back from the screen (Wine shows a child window only when it belongs to
// the process of its top-level window).
#include <windows.h>

#include <string>

namespace quor::test::fake_shell {

enum class Layout { Classic, Win24H2, Stuck, Hung };

inline Layout ParseLayout(const std::wstring& which) {
  if (which == L"24h2") return Layout::Win24H2;
  if (which == L"stuck") return Layout::Stuck;
  if (which == L"hung") return Layout::Hung;
  return Layout::Classic;
}

// One shell per thread.
struct State {
  Layout layout = Layout::Classic;
  HWND progman = nullptr;
  HWND view = nullptr;
  HWND worker = nullptr;
  HWND iconHost = nullptr;
};
inline thread_local State state;

inline RECT VirtualScreen() {
  const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return {x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

inline void SpawnWorker() {
  if (state.worker != nullptr) return;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const RECT v = VirtualScreen();
  constexpr UINT kKeep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  if (state.layout == Layout::Classic) {
    state.worker = CreateWindowExW(WS_EX_TOOLWINDOW, L"WorkerW", L"", WS_POPUP | WS_VISIBLE, v.left, v.top,
                                   v.right - v.left, v.bottom - v.top, nullptr, nullptr, instance, nullptr);
    state.iconHost = CreateWindowExW(WS_EX_TOOLWINDOW, L"WorkerW", L"", WS_POPUP | WS_VISIBLE, v.left, v.top, 64, 64,
                                     nullptr, nullptr, instance, nullptr);
    SetParent(state.view, state.iconHost);
    // At the bottom of the stack: the icon host, the worker, then Progman (each sent to the
    // bottom in turn; made in the order that leaves them so anyway).
    for (HWND window : {state.iconHost, state.worker, state.progman}) {
      SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, kKeep);
    }
  } else if (state.layout == Layout::Win24H2) {
    state.worker = CreateWindowExW(0, L"WorkerW", L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                   v.right - v.left, v.bottom - v.top, state.progman, nullptr, instance, nullptr);
    SetWindowPos(state.worker, state.view, 0, 0, 0, 0, kKeep);
  }
}

inline void Register(const wchar_t* name, WNDPROC procedure, int brush) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = procedure;
  c.hInstance = GetModuleHandleW(nullptr);
  c.hbrBackground = static_cast<HBRUSH>(GetStockObject(brush));
  c.lpszClassName = name;
  RegisterClassExW(&c);  // a second shell in the same process finds them registered
}

// Sent to Progman by a test: a runner's window (class "KKTessaryKK") shown inside the worker.
constexpr UINT kShowRunnerWindow = WM_APP + 7;

inline LRESULT CALLBACK ProgmanProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == 0x052C && wParam == 0x0D && state.layout != Layout::Stuck) {
    SpawnWorker();
    return 0;
  }
  if (message == kShowRunnerWindow && state.worker != nullptr) {
    Register(L"KKTessaryKK", &DefWindowProcW, GRAY_BRUSH);
    CreateWindowExW(0, L"KKTessaryKK", L"", WS_CHILD | WS_VISIBLE, 200, 200, 50, 50, state.worker, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
    return 1;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Builds Progman and its icon view, then serves until WM_QUIT or `lifetime` ms have passed.
inline void Run(Layout layout, UINT lifetime) {
  state = State{};
  state.layout = layout;
  Register(L"Progman", &ProgmanProc, DKGRAY_BRUSH);
  Register(L"SHELLDLL_DefView", &DefWindowProcW, WHITE_BRUSH);
  Register(L"WorkerW", &DefWindowProcW, BLACK_BRUSH);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const RECT v = VirtualScreen();
  state.progman = CreateWindowExW(WS_EX_TOOLWINDOW, L"Progman", L"Program Manager",
                                  WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, v.left, v.top, v.right - v.left,
                                  v.bottom - v.top, nullptr, nullptr, instance, nullptr);
  state.view = CreateWindowExW(0, L"SHELLDLL_DefView", L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 64, 64,
                               state.progman, nullptr, instance, nullptr);
  SetWindowPos(state.progman, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (layout == Layout::Hung) {
    Sleep(lifetime);
  } else {
    SetTimer(nullptr, 0, lifetime, nullptr);
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == WM_TIMER && message.hwnd == nullptr) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  for (HWND window : {state.iconHost, state.worker, state.progman}) {
    if (window != nullptr && IsWindow(window)) DestroyWindow(window);
  }
}

}  // namespace quor::test::fake_shell
