// Helpers of tests/windows/e2e_desktop.sh, in a library that Wine's rundll32 runs:
//
//   rundll32 <this>.dll,Launch <layout> <program>  starts <program> (a Windows path) with the
//                                      fake shell of <layout> already running on a thread of
//                                      the program's own process; ends with its exit code.
//   rundll32 <this>.dll,Cover <ms>     shows an opaque window over the primary monitor, on top
//                                      of the others, for <ms> milliseconds.
//
// Why inside the program: Wine shows a child window only when its top-level window belongs to
// the same process, so the background window in the shell's worker is seen on the screen only
// when the worker is made by the program's own process. The program is started suspended,
// this library is loaded into it and its StartShell run there (remote threads), and only then
// does the program's own thread start, so the shell is up before the program looks for it.
#include "fake_shell/fake_shell.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

HMODULE self = nullptr;

DWORD WINAPI ShellThread(void* layout) {
  quor::test::fake_shell::Run(static_cast<quor::test::fake_shell::Layout>(reinterpret_cast<INT_PTR>(layout)),
                              3600000);
  return 0;
}

HWND OurProgman() {
  HWND progman = nullptr;
  while ((progman = ::FindWindowExW(nullptr, progman, L"Progman", nullptr)) != nullptr) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(progman, &process);
    if (process == ::GetCurrentProcessId()) return progman;
  }
  return nullptr;
}

// Runs `start(argument)` on a new thread of `process` and waits (at most 10 s) for its exit code.
bool RunThere(HANDLE process, LPTHREAD_START_ROUTINE start, void* argument, DWORD& code) {
  const HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, start, argument, 0, nullptr);
  if (thread == nullptr) return false;
  const bool ended = ::WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 && ::GetExitCodeThread(thread, &code);
  ::CloseHandle(thread);
  return ended;
}

int Fail(const char* what, PROCESS_INFORMATION& started) {
  std::fprintf(stderr, "desktop_e2e_helper: %s (error %lu)\n", what, ::GetLastError());
  std::fflush(stderr);
  if (started.hProcess != nullptr) ::TerminateProcess(started.hProcess, 99);
  return 99;
}

int LaunchWithShell(const std::wstring& layout, const std::wstring& program) {
  PROCESS_INFORMATION started{};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = L"\"" + program + L"\"";
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &started)) {
    return Fail("the program did not start", started);
  }
  // The library's path, written into the program for its LoadLibraryW.
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH);
  const SIZE_T bytes = (length + 1) * sizeof(wchar_t);
  void* remotePath = ::VirtualAllocEx(started.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (length == 0 || length >= MAX_PATH || remotePath == nullptr ||
      !::WriteProcessMemory(started.hProcess, remotePath, path, bytes, nullptr)) {
    return Fail("the library's path could not be written into the program", started);
  }
  const auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  DWORD code = 0;
  // The exit code is the module's address cut to 32 bits: the same as here when the library
  // sits at the same address there, which is where StartShell is then found.
  if (!RunThere(started.hProcess, load, remotePath, code) || code == 0) {
    return Fail("the library did not load into the program", started);
  }
  if (code != static_cast<DWORD>(reinterpret_cast<UINT_PTR>(self))) {
    return Fail("the library sits at another address in the program", started);
  }
  const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(self, "StartShell")));
  const auto which = quor::test::fake_shell::ParseLayout(layout);
  if (!RunThere(started.hProcess, start, reinterpret_cast<void*>(static_cast<INT_PTR>(which)), code) || code != 1) {
    return Fail("the shell did not start in the program", started);
  }
  ::ResumeThread(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD exitCode = 0;
  ::GetExitCodeProcess(started.hProcess, &exitCode);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return static_cast<int>(exitCode);
}

std::vector<std::wstring> Words(const char* text) {
  std::vector<std::wstring> words;
  const int size = ::MultiByteToWideChar(CP_ACP, 0, text != nullptr ? text : "", -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text != nullptr ? text : "", -1, wide.data(), size);
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(wide.c_str(), &count);
  for (int i = 0; split != nullptr && i < count; ++i) words.emplace_back(split[i]);
  ::LocalFree(split);
  return words;
}

LRESULT CALLBACK CoverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) ::PostQuitMessage(0);
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}

// Run in the program, on a thread of the launcher's: starts the shell and waits (at most 5 s)
// until its Progman is there. 1 when it is.
__declspec(dllexport) DWORD WINAPI StartShell(void* layout) {
  const HANDLE thread = ::CreateThread(nullptr, 0, &ShellThread, layout, 0, nullptr);
  if (thread == nullptr) return 0;
  ::CloseHandle(thread);
  for (int i = 0; i < 250 && OurProgman() == nullptr; ++i) ::Sleep(20);
  return OurProgman() != nullptr ? 1 : 0;
}

__declspec(dllexport) void CALLBACK Launch(HWND, HINSTANCE, LPSTR arguments, int) {
  const auto words = Words(arguments);
  ::ExitProcess(words.size() == 2 ? static_cast<UINT>(LaunchWithShell(words[0], words[1])) : 98);
}

// Diagnosis: the screen's colour at "<x> <y>" as Wine's own screen device context gives it.
__declspec(dllexport) void CALLBACK Pixel(HWND, HINSTANCE, LPSTR arguments, int) {
  int x = 0, y = 0;
  std::sscanf(arguments != nullptr ? arguments : "", "%d %d", &x, &y);
  const HDC screen = ::GetDC(nullptr);
  const COLORREF colour = ::GetPixel(screen, x, y);
  ::ReleaseDC(nullptr, screen);
  std::printf("%02x%02x%02x\n", GetRValue(colour), GetGValue(colour), GetBValue(colour));
  std::fflush(stdout);
}

// Diagnosis: the top-level windows in Z order with their children, two levels deep.
void Describe(HWND window, int depth) {
  wchar_t name[128] = {};
  ::GetClassNameW(window, name, 128);
  RECT r{};
  ::GetWindowRect(window, &r);
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  std::printf("%*s%ls %ld,%ld-%ld,%ld%s pid %lu\n", depth * 2, "", name, r.left, r.top, r.right, r.bottom,
              ::IsWindowVisible(window) ? " visible" : "", process);
  if (depth >= 2) return;
  for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
    Describe(child, depth + 1);
  }
}

__declspec(dllexport) void CALLBACK Windows(HWND, HINSTANCE, LPSTR, int) {
  for (HWND top = ::GetTopWindow(nullptr); top != nullptr; top = ::GetWindow(top, GW_HWNDNEXT)) Describe(top, 0);
  std::fflush(stdout);
}

__declspec(dllexport) void CALLBACK Cover(HWND, HINSTANCE, LPSTR arguments, int) {
  const UINT lifetime = static_cast<UINT>(std::strtoul(arguments != nullptr ? arguments : "", nullptr, 10));
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = &CoverProc;
  c.hInstance = self;
  c.hbrBackground = static_cast<HBRUSH>(::GetStockObject(GRAY_BRUSH));
  c.lpszClassName = L"QuorTestCover";
  ::RegisterClassExW(&c);
  const HWND window = ::CreateWindowExW(WS_EX_TOPMOST, L"QuorTestCover", L"Cover", WS_POPUP | WS_VISIBLE, 0, 0,
                                        ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), nullptr,
                                        nullptr, self, nullptr);
  if (window == nullptr) ::ExitProcess(3);
  ::SetTimer(window, 1, lifetime > 0 ? lifetime : 10000, nullptr);
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.hwnd == window) ::DestroyWindow(window);
    ::DispatchMessageW(&message);
  }
}

}  // extern "C"
