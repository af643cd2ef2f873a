/*
 * Asks the Windows shell for the per-user and shared data folders, and the loader for the running
 * program's own path. Both functions report failure through the value they return, an empty
 * optional or an empty path.
 */
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "platform/known_folders.h"

namespace quor::platform {

std::optional<std::filesystem::path> GetKnownFolder(KnownFolder folder) {
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case KnownFolder::RoamingAppData: id = &FOLDERID_RoamingAppData; break;
    case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
    case KnownFolder::CommonAppData: id = &FOLDERID_ProgramData; break;
  }
  if (id == nullptr) return std::nullopt;
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') found = std::filesystem::path(path);
  ::CoTaskMemFree(path);  // also on failure, as the call's contract asks
  return found;
}

std::filesystem::path GetExecutablePath() {
  // Long paths do not fit MAX_PATH: grow until the name is not cut.
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    // A cut name returns the whole buffer size, so only a smaller result is complete. The buffer
    // doubles from 260 to 520 and so on; a name still cut at 33280 gives an empty path.
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace quor::platform
