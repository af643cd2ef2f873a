#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace quor::platform {
namespace {

// A descriptor that becomes readable when the process ends; -1 where the kernel lacks it.
int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool SendSignal(int pidFd, pid_t pid, int signal) {
  if (pidFd >= 0) return ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0;
  return ::kill(pid, signal) == 0;
}

// Waits until the process behind `pidFd` has ended or `wait` has passed.
bool WaitForExit(int pidFd, std::chrono::milliseconds wait) {
  pollfd entry{pidFd, POLLIN, 0};
  int result;
  do {
    result = ::poll(&entry, 1, static_cast<int>(wait.count()));
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

class ChildProcess final : public Process {
 public:
  ChildProcess(pid_t pid, int pidFd) : pid_(pid), pidFd_(pidFd) {}
  ~ChildProcess() override {
    Reap(WNOHANG);
    if (pidFd_ >= 0) ::close(pidFd_);
  }

  ProcessId Id() const override { return pid_; }

  void Terminate(std::chrono::milliseconds wait) override {
    if (reaped_) return;
    SendSignal(pidFd_, pid_, SIGTERM);
    if (!WaitUntilEnded(wait)) SendSignal(pidFd_, pid_, SIGKILL);
    Reap(0);
  }

  bool IsRunning() override { return !Reap(WNOHANG); }

 private:
  bool WaitUntilEnded(std::chrono::milliseconds wait) {
    if (pidFd_ >= 0) return WaitForExit(pidFd_, wait);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Reap(WNOHANG)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Reap(WNOHANG);
  }

  // True once the child has been collected.
  bool Reap(int flags) {
    if (reaped_) return true;
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, flags);
    } while (result < 0 && errno == EINTR);
    if (result == pid_ || (result < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  pid_t pid_;
  int pidFd_;
  bool reaped_ = false;
};

}  // namespace

std::unique_ptr<Process> StartProcess(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  std::vector<std::string> copies(arguments);
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and nothing blocked, whatever this
  // process ignores (SIGPIPE) or blocks.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, signal);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return nullptr;
  return std::make_unique<ChildProcess>(pid, OpenPidFd(pid));
}

bool TerminateProcessById(ProcessId id, std::chrono::milliseconds wait) {
  if (id <= 0) return false;
  // Through a pid descriptor, so the signal cannot reach a process that reused the id.
  const int pidFd = OpenPidFd(static_cast<pid_t>(id));
  if (pidFd < 0) return false;
  bool signalled = SendSignal(pidFd, static_cast<pid_t>(id), SIGTERM);
  if (signalled && !WaitForExit(pidFd, wait)) SendSignal(pidFd, static_cast<pid_t>(id), SIGKILL);
  ::close(pidFd);
  return signalled;
}

ProcessId CurrentProcessId() { return ::getpid(); }

}  // namespace quor::platform
