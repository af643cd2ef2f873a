#include <windows.h>

#include <string>

#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"QuorBackdrop";

}  // namespace

bool IsAutostartEnabled() {
  // Any string there counts, also an entry written by an earlier version.
  wchar_t value[260] = {};
  DWORD size = sizeof value;
  return ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, value, &size) ==
         ERROR_SUCCESS;
}

bool EnableAutostart() {
  const auto executable = GetExecutablePath();
  if (executable.empty()) return false;
  // Quoted: the value is a command line, and an unquoted path with spaces
  // ("C:\Program Files\...") would start whatever program sits at its first word.
  const std::wstring command = L"\"" + executable.wstring() + L"\"";
  win32::UniqueKey key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Out(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const DWORD bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(key.Get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()), bytes) ==
         ERROR_SUCCESS;
}

bool DisableAutostart() {
  win32::UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.Out()) != ERROR_SUCCESS) return false;
  const LSTATUS result = ::RegDeleteValueW(key.Get(), kValueName);
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

}  // namespace quor::platform
