#include <windows.h>

#include <string>
#include <thread>

#include "common/debug_log.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

using win32::UniqueHandle;

// The running instance keeps the marker file open with no write sharing for its whole run:
// the system lets go of it when the process ends, however it ends.
class FileMarker final : public InstanceMarker {
 public:
  explicit FileMarker(UniqueHandle file) : file_(std::move(file)) {}

 private:
  UniqueHandle file_;
};

UniqueHandle TryHold(const std::filesystem::path& marker) {
  return UniqueHandle(::CreateFileW(marker.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

UniqueHandle HoldWithin(const std::filesystem::path& marker, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    UniqueHandle file = TryHold(marker);
    if (file || ::GetLastError() != ERROR_SHARING_VIOLATION) return file;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DWORD RecordedPid(const std::filesystem::path& marker) {
  UniqueHandle file(::CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 0;
  char text[32] = {};
  DWORD size = 0;
  if (!::ReadFile(file.Get(), text, sizeof text - 1, &size, nullptr) || size == 0) return 0;
  return static_cast<DWORD>(std::strtoul(text, nullptr, 10));
}

// The holder is ours to end only when it runs this very executable.
bool IsThisProgram(HANDLE process) {
  const auto theirs = win32::ProcessImagePath(process);
  return !theirs.empty() && win32::SamePath(theirs, GetExecutablePath());
}

struct Request {
  DWORD process;
  bool asked = false;
};

BOOL CALLBACK AskWindowToClose(HWND window, LPARAM data) {
  auto* request = reinterpret_cast<Request*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  if (owner == request->process && ::GetClassNameW(window, name, 64) > 0 &&
      std::wstring_view(name) == L"quorWallpaperHiddenWin" && ::PostMessageW(window, WM_CLOSE, 0, 0)) {
    request->asked = true;
  }
  return TRUE;
}

// Closing its hidden window takes the old instance down its exit path, in order: the
// wallpaper stops, the server lets go of its port, then the process ends.
bool AskToExit(DWORD process) {
  Request request{process};
  ::EnumWindows(AskWindowToClose, reinterpret_cast<LPARAM>(&request));
  return request.asked;
}

}  // namespace

std::unique_ptr<InstanceMarker> BecomeTheInstance(const std::filesystem::path& marker, std::chrono::milliseconds wait) {
  UniqueHandle file = TryHold(marker);
  if (!file && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    const DWORD pid = RecordedPid(marker);
    UniqueHandle process(pid != 0 && pid != ::GetCurrentProcessId()
                             ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                             FALSE, pid)
                             : nullptr);
    if (process && IsThisProgram(process.Get())) {
      if (AskToExit(pid)) file = HoldWithin(marker, wait);
      if (!file) {
        DebugLog("The running instance did not end in time: ending it\n");
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), static_cast<DWORD>(wait.count()));
        file = HoldWithin(marker, wait);
      }
    } else {
      file = HoldWithin(marker, wait);  // the holder is just ending, or is not for us to end
    }
  }
  if (!file) {
    DebugLog("Couldn't open the instance marker\n");
    return nullptr;
  }
  // Whether or not the old instance let go, this one carries on (the newest wins).
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (::SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !::SetEndOfFile(file.Get()) ||
      !::WriteFile(file.Get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr)) {
    DebugLog("Couldn't write the instance marker\n");
  }
  return std::make_unique<FileMarker>(std::move(file));
}

}  // namespace quor::platform
