// Power from GetSystemPowerStatus; programs from a process snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include "platform/system_state.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {

std::optional<bool> OnBatteryPower(const std::filesystem::path& /*root*/) {
  SYSTEM_POWER_STATUS status{};
  // An ACLineStatus of 255 means the system does not know, so it gives no answer, just as a failed
  // call does. Otherwise 0 yields true and 1 yields false.
  if (!::GetSystemPowerStatus(&status) || status.ACLineStatus == 255) return std::nullopt;
  return status.ACLineStatus == 0;
}

std::vector<std::string> RunningProgramNames(bool thisUserOnly) {
  std::vector<std::string> names;
  DWORD ourSession = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &ourSession);
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set first.
  entry.dwSize = sizeof entry;
  // The limit counts names kept, so processes skipped by the filter below do not use it up.
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && names.size() < 4096;
       more = ::Process32NextW(snapshot, &entry)) {
    DWORD session = 0;
    // The filter compares sessions, and a process whose session cannot be read is left out.
    if (thisUserOnly && (!::ProcessIdToSessionId(entry.th32ProcessID, &session) || session != ourSession)) continue;
    names.push_back(win32::Narrow(entry.szExeFile));
  }
  ::CloseHandle(snapshot);
  return names;
}

std::uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

}  // namespace quor::platform
