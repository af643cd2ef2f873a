// Start with Windows: the current user's Run value "QuorBackdrop".
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/autostart.h"
#include "platform/known_folders.h"

namespace quor::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> RunValue() {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"QuorBackdrop", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

TEST(WindowsAutostartTest, TheRunValueStartsThisExecutableQuoted) {
  const bool wasEnabled = IsAutostartEnabled();
  ASSERT_TRUE(DisableAutostart());
  EXPECT_FALSE(IsAutostartEnabled());
  EXPECT_FALSE(RunValue());
  EXPECT_TRUE(DisableAutostart()) << "removing a value that is not there is no failure";

  ASSERT_TRUE(EnableAutostart());
  EXPECT_TRUE(IsAutostartEnabled());
  EXPECT_EQ(RunValue(), L"\"" + GetExecutablePath().wstring() + L"\"");

  // A value written by an earlier version (unquoted) counts as enabled too.
  const std::wstring unquoted = GetExecutablePath().wstring();
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"QuorBackdrop", REG_SZ, unquoted.c_str(),
                              static_cast<DWORD>((unquoted.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_TRUE(IsAutostartEnabled());

  // Longer than a path buffer: still on, so the menu can turn it off.
  const std::wstring longValue = L"\"C:\\" + std::wstring(600, L'x') + L"\\quor.exe\"";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"QuorBackdrop", REG_SZ, longValue.c_str(),
                              static_cast<DWORD>((longValue.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_TRUE(IsAutostartEnabled());

  ASSERT_TRUE(DisableAutostart());
  EXPECT_FALSE(IsAutostartEnabled());
  if (wasEnabled) EnableAutostart();
}

}  // namespace
}  // namespace quor::platform
