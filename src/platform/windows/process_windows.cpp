#include "platform/windows/process_windows.h"

#include <windows.h>
#include <psapi.h>

#include <cwchar>
#include <string_view>

#include "platform/process.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace win32 {

namespace {

bool StaysBare(std::wstring_view argument) {
  if (argument.empty()) return false;
  for (wchar_t c : argument) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                       c == L'-' || c == L'_' || c == L'.' || c == L'+' || c == L'=' || c == L':' || c == L',';
    if (!plain) return false;
  }
  return true;
}

// Backslashes are literal except before a quote, where each pair gives one and an odd one
// escapes the quote: double every run that ends at a quote or at the closing quote.
std::wstring Quote(std::wstring_view argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace

std::wstring BuildCommandLine(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += L' ';
    const std::wstring wide = Widen(argument);
    line += StaysBare(wide) ? wide : Quote(wide);
  }
  return line;
}

}  // namespace win32

namespace {

using win32::UniqueHandle;

// After TerminateProcess a process normally ends at once; one that cannot (held by a
// debugger, stuck in a driver) is not waited for longer than this.
constexpr std::chrono::milliseconds kKillWait{1000};

DWORD Milliseconds(std::chrono::milliseconds wait) {
  return wait.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(wait.count(), INFINITE - 1));
}

struct CloseRequest {
  DWORD process;
  bool posted = false;
};

BOOL CALLBACK PostCloseToWindow(HWND window, LPARAM data) {
  auto* request = reinterpret_cast<CloseRequest*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == request->process && ::PostMessageW(window, WM_CLOSE, 0, 0)) request->posted = true;
  return TRUE;
}

// Windows has no polite signal: a process with windows is asked to close them; one
// without is forced at once, as there is nobody to ask.
bool AskToClose(DWORD process) {
  CloseRequest request{process};
  ::EnumWindows(PostCloseToWindow, reinterpret_cast<LPARAM>(&request));
  return request.posted;
}

bool WaitForEnd(HANDLE process, std::chrono::milliseconds wait) {
  return ::WaitForSingleObject(process, Milliseconds(wait)) == WAIT_OBJECT_0;
}

void End(HANDLE process, DWORD id, std::chrono::milliseconds wait) {
  if (WaitForEnd(process, std::chrono::milliseconds(0))) return;
  if (AskToClose(id) && WaitForEnd(process, wait)) return;
  ::TerminateProcess(process, 1);
  WaitForEnd(process, kKillWait);
}

class ChildProcess final : public Process {
 public:
  ChildProcess(HANDLE process, HANDLE thread, DWORD id) : process_(process), thread_(thread), id_(id) {}

  ProcessId Id() const override { return id_; }
  void Terminate(std::chrono::milliseconds wait) override { End(process_.Get(), id_, wait); }
  bool IsRunning() override { return !WaitForEnd(process_.Get(), std::chrono::milliseconds(0)); }
  // Every thread of the process at once, as the system's own process tools do.
  bool Suspend(bool suspended) override {
    using Call = LONG(NTAPI*)(HANDLE);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return false;
    const auto call = reinterpret_cast<Call>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, suspended ? "NtSuspendProcess" : "NtResumeProcess")));
    return call != nullptr && call(process_.Get()) >= 0;
  }
  std::optional<std::uint64_t> MemoryBytes() override {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(process_.Get(), &counters, sizeof counters)) return std::nullopt;
    return counters.WorkingSetSize;
  }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  DWORD id_;
};

}  // namespace

std::unique_ptr<Process> StartProcess(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment) {
  // CreateProcessW may write into the command line: it gets a copy of its own.
  std::wstring commandLine = win32::BuildCommandLine(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Ours with `environment`'s entries put in place of any of the same name: a block of
  // NUL-ended entries ending in an empty one.
  std::wstring block;
  if (!environment.empty()) {
    std::vector<std::wstring> added;
    for (const auto& entry : environment) added.push_back(win32::Widen(entry));
    if (wchar_t* ours = ::GetEnvironmentStringsW()) {
      for (const wchar_t* entry = ours; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view existing(entry);
        bool replaced = false;
        for (const auto& a : added) {
          const auto name = a.find(L'=');
          replaced = replaced || (name != std::wstring::npos && existing.size() > name &&
                                  _wcsnicmp(existing.data(), a.data(), name + 1) == 0);
        }
        if (!replaced) block.append(existing).push_back(L'\0');
      }
      ::FreeEnvironmentStringsW(ours);
    }
    for (const auto& a : added) block.append(a).push_back(L'\0');
    block.push_back(L'\0');
  }
  // No handle of ours is inherited (the settings being written, a client's socket).
  if (!::CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT, block.empty() ? nullptr : block.data(), nullptr,
                        &startup, &created)) {
    return nullptr;
  }
  return std::make_unique<ChildProcess>(created.hProcess, created.hThread, created.dwProcessId);
}

bool TerminateProcessById(ProcessId id, std::chrono::milliseconds wait) {
  if (id <= 0 || id > 0xffffffffLL) return false;
  // The handle pins the process, so the end cannot reach another that reused the id.
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process) return false;
  End(process.Get(), static_cast<DWORD>(id), wait);
  return true;
}

ProcessId CurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace quor::platform
