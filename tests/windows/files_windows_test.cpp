// The Win32 file port: text written with CR LF, replacement that keeps the old file when it
// fails, and reads that refuse whatever is not a regular file.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/windows/win32_common.h"
#include "support/temp_dir.h"

namespace quor::platform {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Runs the atomic writer, the removal of stale temporaries and the bounded reader on real files,
// each test in a TempDir of its own. Failures come from real Windows conditions: a handle that
// blocks replacement, a folder in the file's place, a device and a pipe. Counting the folder's
// entries after a write shows whether a temporary file stayed beside the target.
std::string Names(const std::filesystem::path& folder) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names += entry.path().filename().string() + " ";
  return names;
}

// Counts direct entries only, but folders as well as files, so a subfolder adds one.
std::size_t FilesIn(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(WindowsFilesTest, TextModeWritesCrLfAndBinaryKeepsBytes) {
  TempDir folder;
  const auto text = folder.path() / "settings.json";
  ASSERT_TRUE(WriteFileAtomically(text, "{\n    \"a\": 1\n}\n", FileMode::Text));
  EXPECT_EQ(ReadFile(text), "{\r\n    \"a\": 1\r\n}\r\n");
  // Replacing an existing file, and twice the same document gives the same bytes.
  ASSERT_TRUE(WriteFileAtomically(text, "{\n    \"a\": 1\n}\n", FileMode::Text));
  EXPECT_EQ(ReadFile(text), "{\r\n    \"a\": 1\r\n}\r\n");

  const auto binary = folder.path() / "data.bin";
  // The length is given because a string built from the bare literal would end at the NUL. The
  // seven bytes mix a lone LF, a CR LF and a NUL, all of which binary mode must leave alone.
  const std::string bytes("a\nb\r\n\0c", 7);
  ASSERT_TRUE(WriteFileAtomically(binary, bytes, FileMode::Binary));
  EXPECT_EQ(ReadFile(binary), bytes);
  EXPECT_EQ(FilesIn(folder.path()), 2u) << "no temporary file is left behind";
}

TEST(WindowsFilesTest, WideCharacterPathsWork) {
  TempDir folder;
  // Mixes Latin and Chinese letters with a space in the path, so the test fails if the path is
  // narrowed to a code page that lacks one of them.
  const auto target = folder.path() / L"\u00c4rger \u6587\u4ef6" / L"settings \u00e9.json";
  std::filesystem::create_directories(target.parent_path());
  ASSERT_TRUE(WriteFileAtomically(target, "x\n", FileMode::Text));
  const auto read = ReadRegularFile(target, 100);
  ASSERT_TRUE(read.bytes);
  // The two bytes given became three on disk, as text mode put a CR before the LF.
  EXPECT_EQ(*read.bytes, "x\r\n");
}

TEST(WindowsFilesTest, FailedReplaceKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir folder;
  const auto target = folder.path() / "settings.json";
  WriteFile(target, "old");
  // Another program holds the file open without letting it be replaced or deleted.
  win32::UniqueHandle holder(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);
  EXPECT_FALSE(WriteFileAtomically(target, "new", FileMode::Text));
  holder.Reset();
  EXPECT_EQ(ReadFile(target), "old");
  // One entry means the failed attempt also removed its temporary file; the names are printed to
  // show what stayed.
  EXPECT_EQ(FilesIn(folder.path()), 1u) << Names(folder.path());

  // A folder in the way of the file is never replaced either.
  const auto folderTarget = folder.path() / "taken";
  std::filesystem::create_directory(folderTarget);
  EXPECT_FALSE(WriteFileAtomically(folderTarget, "new", FileMode::Binary));
  EXPECT_TRUE(std::filesystem::is_directory(folderTarget));
  // The two entries are settings.json from above and the folder itself.
  EXPECT_EQ(FilesIn(folder.path()), 2u);
}

TEST(WindowsFilesTest, StaleTemporaryFilesOfTheTargetAreRemovedOnly) {
  TempDir folder;
  const auto target = folder.path() / "settings.json";
  WriteFile(target, "kept");
  WriteFile(folder.path() / ".settings.json.aB3xY9", "stale");
  WriteFile(folder.path() / ".settings.json.toolong7", "not ours");
  WriteFile(folder.path() / ".other.json.aB3xY9", "another file's");
  // "folder" has six characters, just like the suffix aB3xY9 that is removed, so only being a
  // directory spares this entry. "toolong7" is spared by its eight characters, and .other.json by
  // the name of its target.
  std::filesystem::create_directory(folder.path() / ".settings.json.folder");
  RemoveStaleTemporaryFiles(target);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / ".settings.json.aB3xY9"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / ".settings.json.toolong7"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / ".other.json.aB3xY9"));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / ".settings.json.folder"));
  EXPECT_EQ(ReadFile(target), "kept");
}

TEST(WindowsFilesTest, ReadRegularFileRefusesWhatIsNotARegularFileAndBoundsTheSize) {
  TempDir folder;
  const auto file = folder.path() / "manifest.json";
  WriteFile(file, "0123456789");

  // The limit is inclusive: ten bytes pass with a limit of 10 and are TooBig with 9.
  const auto whole = ReadRegularFile(file, 10);
  ASSERT_TRUE(whole.bytes);
  EXPECT_EQ(*whole.bytes, "0123456789");
  EXPECT_EQ(ReadRegularFile(file, 9).error, ReadError::TooBig);
  EXPECT_EQ(ReadRegularFile(folder.path() / "missing.json", 10).error, ReadError::Missing);
  // Here the parent folder is missing too, which Windows reports with a different error code than
  // a missing file; both must come out as Missing.
  EXPECT_EQ(ReadRegularFile(folder.path() / "no" / "such.json", 10).error, ReadError::Missing);
  EXPECT_EQ(ReadRegularFile(folder.path(), 10).error, ReadError::NotRegular);
  // NUL can be opened like a file, so the refusal has to come from checking what kind of object
  // was opened.
  EXPECT_EQ(ReadRegularFile(L"NUL", 10).error, ReadError::NotRegular);

  // A pipe with a server but no writer: refused at once, never waited on.
  const std::wstring pipeName = L"\\\\.\\pipe\\quor-files-test-" + std::to_wstring(::GetCurrentProcessId());
  win32::UniqueHandle pipe(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 2,
                                              4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRegularFile(std::filesystem::path(pipeName), 10).error, ReadError::NotRegular);
  // The test holds the server end and never writes, so a reader that waited for data would get
  // none; the bound catches a wait that ends by timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quor::platform
