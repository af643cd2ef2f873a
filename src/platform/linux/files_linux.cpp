/*
 * Replaces, reads and copies whole files through POSIX descriptors. A replacement is written to a
 * hidden temporary file beside its target and renamed over it. Leftovers of interrupted writes are
 * later recognised by the same name pattern, so the two must change together. Reading and copying
 * open the file first and check type and size on the descriptor, so the file checked is the one
 * read, and both keep to their size bound as bytes arrive.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace quor::platform {
namespace {

// One write may take only part of the data, so this loops over the rest. On false, errno still
// holds the cause, which CopyRegularFile reports.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         FileMode /*mode: LF is already the text convention here*/) {
  // A bare file name has no parent path and means the current folder. The temporary file must
  // share the target's folder because rename cannot cross file systems.
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  // Close-on-exec: a runner started meanwhile must not inherit the settings being written.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;

  // Keep the permissions of the file being replaced; new files are private to the user.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);

  // Syncing before the rename keeps a crash from leaving the target's name on contents that never
  // reached the disk.
  bool ok = WriteAll(fd, contents) && ::fsync(fd) == 0;
  // close stands first so that it also runs after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, since the new contents are already in place under the target's
  // name.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

// Must not run during a write to the same target: it would delete that write's temporary file and
// make its rename fail. Errors end the scan or skip an entry silently.
void RemoveStaleTemporaryFiles(const std::filesystem::path& target) {
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".";
  constexpr std::size_t kSuffix = 6;  // mkostemp's XXXXXX
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // For target "a.json" the prefix ".a.json." has 8 characters, so only names of 14 match, such
    // as ".a.json.Ab12Cd".
    if (name.size() != prefix.size() + kSuffix || !name.starts_with(prefix)) continue;
    std::error_code statusError;
    // is_regular_file follows links, so links need their own test.
    if (!it->is_regular_file(statusError) || it->is_symlink(statusError)) continue;
    std::filesystem::remove(it->path(), statusError);
  }
}

FileContents ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileContents result;
  // Bytes read so far stay in a local string, so a failed result carries none of them.
  const auto fail = [&result](ReadError error, int code = 0) {
    result.error = error;
    result.code = code;
    return result;
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    return fail(code == ENOENT || code == ENOTDIR ? ReadError::Missing : ReadError::Failed, code);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(ReadError::Failed, errno);
  if (!S_ISREG(status.st_mode)) return fail(ReadError::NotRegular);
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > maxBytes) return fail(ReadError::TooBig);

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  while (true) {
    // An empty file starts with an empty buffer, which must grow before read, as a zero-length
    // read would look like the end. The one byte beyond the bound tells a full file from one too
    // long: with maxBytes 10, an eleventh byte gives TooBig.
    if (filled == bytes.size()) {
      // The file may have grown since fstat: read on, within the bound.
      if (bytes.size() >= maxBytes + 1) return fail(ReadError::TooBig);
      bytes.resize(std::min<std::size_t>(maxBytes + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ReadError::Failed, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > maxBytes) return fail(ReadError::TooBig);
  bytes.resize(filled);
  result.bytes = std::move(bytes);
  return result;
}

CopyResult CopyRegularFile(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::uint64_t maxBytes,
                           const std::function<bool(std::uint64_t copied, std::uint64_t total)>& keepGoing) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the copy.
  const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return {CopyOutcome::Failed, errno};
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeIn{in};
  struct stat status {};
  if (::fstat(in, &status) != 0) return {CopyOutcome::Failed, errno};
  if (!S_ISREG(status.st_mode)) return {CopyOutcome::NotRegular, 0};
  const auto total = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
  if (total > maxBytes) return {CopyOutcome::TooBig, 0};
  // Reads of a regular file block as usual from here.
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);

  // O_EXCL refuses an existing target, so the clean-up below only ever removes a file this call
  // created.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return {CopyOutcome::Failed, errno};
  Closer closeOut{out};
  // Setting the descriptor to -1 keeps closeOut from closing it again. Callers' errno is evaluated
  // before close and unlink can change it.
  const auto fail = [&](CopyOutcome outcome, int code) {
    ::close(std::exchange(closeOut.fd, -1));
    ::unlink(target.c_str());
    return CopyResult{outcome, code};
  };
  std::string buffer(1 << 20, '\0');
  std::uint64_t copied = 0;
  while (true) {
    // Asked before each read, so also at 0 and once more after the last chunk. copied can pass
    // total if the file grows.
    if (keepGoing && !keepGoing(copied, total)) return fail(CopyOutcome::Stopped, 0);
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(CopyOutcome::Failed, errno);
    }
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // A file that grows while it is copied is held to the same bound.
    if (copied > maxBytes) return fail(CopyOutcome::TooBig, 0);
    if (!WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return fail(CopyOutcome::Failed, errno);
    }
  }
  if (::fsync(out) != 0) return fail(CopyOutcome::Failed, errno);
  // Closed by hand because close can report a late write error, which the destructor would drop.
  if (::close(std::exchange(closeOut.fd, -1)) != 0) {
    const int code = errno;
    ::unlink(target.c_str());
    return {CopyOutcome::Failed, code};
  }
  return {CopyOutcome::Copied, 0};
}

}  // namespace quor::platform
