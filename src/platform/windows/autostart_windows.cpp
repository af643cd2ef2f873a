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
  // Any string there counts, also an entry written by an earlier version. Read at its real
  // size: a command line longer than a fixed buffer must still read as on, or it could never
  // be turned off from the menu.
  std::wstring value;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LSTATUS result = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (result != ERROR_SUCCESS) return false;
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    result = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, value.data(), &size);
    if (result == ERROR_SUCCESS) return true;
    if (result != ERROR_MORE_DATA) return false;  // else it grew in between: ask again
  }
  return false;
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
