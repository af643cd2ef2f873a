#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

using win32::UniqueHandle;

constexpr std::size_t kSuffixLength = 6;  // like mkstemp's XXXXXX, so both platforms name them alike

std::filesystem::path FolderOf(const std::filesystem::path& target) {
  return target.parent_path().empty() ? std::filesystem::path(L".") : target.parent_path();
}

std::wstring TemporaryPrefix(const std::filesystem::path& target) {
  return L"." + target.filename().wstring() + L".";
}

// Text mode on this platform: every "\n" is written as "\r\n".
std::string WithPlatformLineEnds(std::string_view contents) {
  std::string converted;
  converted.reserve(contents.size() + contents.size() / 16);
  for (char c : contents) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// A new file of our own beside the target: CREATE_NEW, so an existing file (or a link
// planted under the name) is never opened. Not inheritable: a runner started meanwhile
// must not hold the settings being written.
UniqueHandle CreateTemporary(const std::filesystem::path& target, std::filesystem::path& path) {
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kLetters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = TemporaryPrefix(target);
    for (std::size_t i = 0; i < kSuffixLength; ++i) name += kLetters[pick(random)];
    path = FolderOf(target) / name;
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return file;
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents, FileMode mode) {
  // A folder in the file's place is never replaced.
  const DWORD existing = ::GetFileAttributesW(target.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) return false;
  const std::string converted = mode == FileMode::Text ? WithPlatformLineEnds(contents) : std::string(contents);
  std::filesystem::path temp;
  UniqueHandle file = CreateTemporary(target, temp);
  if (!file) return false;
  bool ok = WriteAll(file.Get(), converted) && ::FlushFileBuffers(file.Get());
  file.Reset();
  // One rename on the same volume: the name holds the old or the new file, never a part
  // of one. (ReplaceFileW would keep the old file's attributes, but a failed one can leave
  // a backup file of its own beside the target.) A target opened by someone without
  // delete sharing, or marked read-only, is not replaced: the save fails.
  if (ok) ok = ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

void RemoveStaleTemporaryFiles(const std::filesystem::path& target) {
  const std::wstring prefix = TemporaryPrefix(target);
  const std::wstring pattern = (FolderOf(target) / (prefix + L"*")).wstring();
  WIN32_FIND_DATAW entry{};
  UniqueHandle search(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  if (!search) return;
  // FindClose, not CloseHandle, ends a search.
  const HANDLE handle = search.Release();
  do {
    const std::wstring name = entry.cFileName;
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) continue;
    // Only plain files of ours: never a folder or a link someone put there.
    if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    ::DeleteFileW((FolderOf(target) / name).c_str());
  } while (::FindNextFileW(handle, &entry));
  ::FindClose(handle);
}

FileContents ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileContents result;
  const auto fail = [&result](ReadError error, int code = 0) {
    result.error = error;
    result.code = code;
    return result;
  };
  const auto missingOr = [](DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
                   code == ERROR_BAD_NETPATH
               ? ReadError::Missing
               : ReadError::Failed;
  };
  // A folder is refused before it is opened; devices and pipes are refused by type once
  // open (opening one never waits: a busy pipe fails at once).
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    // Pipes and devices have no attributes to read: opening them decides.
    if (missingOr(code) == ReadError::Missing) return fail(ReadError::Missing, static_cast<int>(code));
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return fail(ReadError::NotRegular);
  }
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_PIPE_BUSY) return fail(ReadError::NotRegular);
    return fail(missingOr(code), static_cast<int>(code));
  }
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) return fail(ReadError::NotRegular);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.Get(), &information)) {
    return fail(ReadError::Failed, static_cast<int>(::GetLastError()));
  }
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(ReadError::NotRegular);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.Get(), &size)) return fail(ReadError::Failed, static_cast<int>(::GetLastError()));
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > maxBytes) return fail(ReadError::TooBig);

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      // The file may have grown since its size was read: read on, within the bound.
      if (bytes.size() >= maxBytes + 1) return fail(ReadError::TooBig);
      bytes.resize(std::min<std::size_t>(maxBytes + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.Get(), bytes.data() + filled, chunk, &got, nullptr)) {
      return fail(ReadError::Failed, static_cast<int>(::GetLastError()));
    }
    if (got == 0) break;
    filled += got;
  }
  if (filled > maxBytes) return fail(ReadError::TooBig);
  bytes.resize(filled);
  result.bytes = std::move(bytes);
  return result;
}

CopyResult CopyRegularFile(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::uint64_t maxBytes,
                           const std::function<bool(std::uint64_t copied, std::uint64_t total)>& keepGoing) {
  const DWORD attributes = ::GetFileAttributesW(source.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {CopyOutcome::NotRegular, 0};
  }
  UniqueHandle in(::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_PIPE_BUSY) return {CopyOutcome::NotRegular, 0};
    return {CopyOutcome::Failed, static_cast<int>(code)};
  }
  if (::GetFileType(in.Get()) != FILE_TYPE_DISK) return {CopyOutcome::NotRegular, 0};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(in.Get(), &size)) return {CopyOutcome::Failed, static_cast<int>(::GetLastError())};
  const auto total = static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0));
  if (total > maxBytes) return {CopyOutcome::TooBig, 0};

  UniqueHandle out(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return {CopyOutcome::Failed, static_cast<int>(::GetLastError())};
  const auto fail = [&](CopyOutcome outcome, DWORD code) {
    out.Reset();
    ::DeleteFileW(target.c_str());
    return CopyResult{outcome, static_cast<int>(code)};
  };
  std::string buffer(1 << 20, '\0');
  std::uint64_t copied = 0;
  while (true) {
    if (keepGoing && !keepGoing(copied, total)) return fail(CopyOutcome::Stopped, 0);
    DWORD got = 0;
    if (!::ReadFile(in.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return fail(CopyOutcome::Failed, ::GetLastError());
    }
    if (got == 0) break;
    copied += got;
    // A file that grows while it is copied is held to the same bound.
    if (copied > maxBytes) return fail(CopyOutcome::TooBig, 0);
    if (!WriteAll(out.Get(), std::string_view(buffer.data(), got))) return fail(CopyOutcome::Failed, ::GetLastError());
  }
  if (!::FlushFileBuffers(out.Get())) return fail(CopyOutcome::Failed, ::GetLastError());
  out.Reset();
  return {CopyOutcome::Copied, 0};
}

}  // namespace quor::platform
