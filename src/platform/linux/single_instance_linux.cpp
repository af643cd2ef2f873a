#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/debug_log.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"

namespace quor::platform {
namespace {

class LockMarker final : public InstanceMarker {
 public:
  explicit LockMarker(int fd) : fd_(fd) {}
  ~LockMarker() override { ::close(fd_); }  // closing releases the lock

 private:
  int fd_;
};

// The kernel marks an executable replaced since it was started (a package upgrade) so.
std::string WithoutDeletedMark(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The process holding the lock is ours only when it runs this very executable, or the one
// that stood at its path before an upgrade replaced it.
bool IsThisProgram(pid_t pid) {
  std::error_code error;
  const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && WithoutDeletedMark(theirs.string()) == WithoutDeletedMark(GetExecutablePath().string());
}

pid_t RecordedPid(int fd) {
  char text[32] = {};
  const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
  if (size <= 0) return 0;
  return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

bool TryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool LockWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!TryLock(fd)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::unique_ptr<InstanceMarker> BecomeTheInstance(const std::filesystem::path& marker, std::chrono::milliseconds wait) {
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    WarningLog("Couldn't open the instance marker\n");
    return nullptr;
  }
  if (!TryLock(fd)) {
    const pid_t pid = RecordedPid(fd);
    // A pid descriptor pins the process, so the signal cannot reach a reused id.
    const int pidFd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidFd >= 0 && IsThisProgram(pid)) {
      ::syscall(SYS_pidfd_send_signal, pidFd, SIGTERM, nullptr, 0);
      if (!LockWithin(fd, wait)) {
        ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
        LockWithin(fd, wait);
      }
    } else {
      LockWithin(fd, wait);  // the holder is just ending, or is not for us to end
    }
    if (pidFd >= 0) ::close(pidFd);
  }
  // Whether or not the old instance let go, this one carries on (the newest wins).
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    WarningLog("Couldn't write the instance marker\n");
  }
  return std::make_unique<LockMarker>(fd);
}

}  // namespace quor::platform
