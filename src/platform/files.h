#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quor::platform {

enum class FileMode {
  Binary,
  Text,  // "\n" becomes the platform's line end
};

// Replaces `target` with `contents` so that readers see either the old or the new file,
// never a part of one, and a crash midway keeps the old file. The temporary file lives
// in the target's folder and is named "." + target name + ".XXXXXX" (see
// RemoveStaleTemporaryFiles). False when anything failed; the target is then untouched.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         FileMode mode);

// Removes temporary files that WriteFileAtomically left beside `target` when the process
// died midway. Call it before anything in this process writes `target`.
void RemoveStaleTemporaryFiles(const std::filesystem::path& target);

enum class ReadError {
  None,
  Missing,     // no such file (or a dangling link)
  NotRegular,  // a folder, FIFO, socket or device: never opened for reading, never waited on
  TooBig,      // larger than the caller's bound
  Failed,      // any other error (permissions, I/O)
};

struct FileContents {
  std::optional<std::string> bytes;  // set on success
  ReadError error = ReadError::None;
  int code = 0;  // the system's error code for Failed
};

// Reads a whole regular file of at most `maxBytes` without ever blocking on what is not a
// regular file (a FIFO in the place of a manifest must not stall us). Links are followed.
FileContents ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// A short English phrase for the reason, for log lines and messages.
inline const char* DescribeReadError(ReadError error) {
  switch (error) {
    case ReadError::None: return "read";
    case ReadError::Missing: return "not found";
    case ReadError::NotRegular: return "not a regular file";
    case ReadError::TooBig: return "too big";
    case ReadError::Failed: return "could not be read";
  }
  return "could not be read";
}

enum class CopyOutcome {
  Copied,
  Stopped,     // `keepGoing` said no; nothing is left at the target
  NotRegular,  // never opened for reading, never waited on
  TooBig,      // larger than the caller's bound; nothing was written
  Failed,      // `code` is the system's error
};

struct CopyResult {
  CopyOutcome outcome = CopyOutcome::Failed;
  int code = 0;
};

// Copies the regular file `source` into the new file `target` (an existing one is never
// replaced) in chunks of at most 1 MiB, asking `keepGoing(copied, total)` before each. The
// copy has reached the disk (flushed) when Copied is returned; on any other outcome the
// target is removed. Opening a FIFO or device never waits.
CopyResult CopyRegularFile(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::uint64_t maxBytes,
                           const std::function<bool(std::uint64_t copied, std::uint64_t total)>& keepGoing);

}  // namespace quor::platform
