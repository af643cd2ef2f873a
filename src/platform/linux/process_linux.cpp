#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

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

// After SIGKILL a process normally ends at once; one that cannot (uninterruptible sleep, or
// held as a zombie by a debugger that traces it) is not waited for longer than this.
constexpr std::chrono::milliseconds kKillWait{1000};

// Children whose end we could not collect when their owner let go of them: collected by
// a later start or stop, so they do not stay zombies for the rest of the run.
std::mutex orphansMutex;
std::vector<pid_t> orphans;  // under orphansMutex

void ReapOrphans() {
  std::lock_guard lock(orphansMutex);
  std::erase_if(orphans, [](pid_t pid) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    return result == pid || (result < 0 && errno == ECHILD);
  });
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
    if (!Reap(WNOHANG)) {
      std::lock_guard lock(orphansMutex);
      orphans.push_back(pid_);
    }
    if (pidFd_ >= 0) ::close(pidFd_);
  }

  ProcessId Id() const override { return pid_; }

  // Never a blocking waitpid: the controller calls this under its mutex.
  void Terminate(std::chrono::milliseconds wait) override {
    ReapOrphans();
    if (reaped_) return;
    SendSignal(pidFd_, pid_, SIGTERM);
    // A paused one must run to see it.
    if (suspended_) SendSignal(pidFd_, pid_, SIGCONT);
    if (WaitUntilEnded(wait)) return;
    SendSignal(pidFd_, pid_, SIGKILL);
    WaitUntilEnded(kKillWait);
  }

  bool IsRunning() override { return !Reap(WNOHANG); }

  std::optional<std::uint64_t> MemoryBytes() override {
    if (reaped_) return std::nullopt;
    // statm: sizes in pages, the second the resident set.
    const int fd = ::open(("/proc/" + std::to_string(pid_) + "/statm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    unsigned long long size = 0, resident = 0;
    if (got <= 0 || std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::nullopt;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  bool Suspend(bool suspended) override {
    if (reaped_) return false;
    if (!SendSignal(pidFd_, pid_, suspended ? SIGSTOP : SIGCONT)) return false;
    suspended_ = suspended;
    return true;
  }

 private:
  // True once the process has ended and been collected.
  bool WaitUntilEnded(std::chrono::milliseconds wait) {
    if (pidFd_ >= 0) {
      // The descriptor turns readable at the end; collecting may still be refused (a
      // tracer sees a traced zombie first), so only ever try.
      WaitForExit(pidFd_, wait);
      return Reap(WNOHANG);
    }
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
  bool suspended_ = false;
};

}  // namespace

std::unique_ptr<Process> StartProcess(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  std::vector<std::string> copies(arguments);
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Ours, less the variables `environment` sets anew.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view existing(*entry);
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& added) {
      const auto name = added.find('=');
      return name != std::string::npos && existing.size() > name && existing.compare(0, name + 1, added, 0, name + 1) == 0;
    });
    if (!replaced) envp.push_back(*entry);
  }
  std::vector<std::string> added(environment);
  for (auto& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);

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
  // A process group of its own: should this program end while the child is stopped (paused),
  // the group is orphaned and the kernel sends it SIGHUP and SIGCONT, so it never stays
  // stopped with nobody left to continue it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // The runner gets standard input, output and error only: no settings file being written,
  // no socket of ours, whatever library opened them without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  ReapOrphans();
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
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
