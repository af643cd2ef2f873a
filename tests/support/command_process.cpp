/*
 * Starts the program under test as a child process with an environment built from nothing but a
 * private home and a display. RunProgram collects both output streams through pipes until the
 * child ends or a deadline passes, while ProgramWithArguments leaves the child running with its
 * standard error in a log file. Both go through Spawn and differ in the file actions they prepare
 * for it.
 */
#include "support/command_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/program_process.h"
#include "support/temp_dir.h"

namespace quor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the child's pid, or -1 when it could not be started. The strings are copied because
// posix_spawn takes arrays of mutable char pointers; the copies must live until the call returns,
// and each array must end with a null pointer.
pid_t Spawn(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
            posix_spawn_file_actions_t& actions) {
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = QUOR_PROGRAM_PATH;
  std::vector<std::string> args = arguments;
  std::vector<char*> argv{program.data()};
  for (auto& argument : args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  return pid;
}

}  // namespace

std::vector<std::string> ProgramEnvironment(const fs::path& home, const std::string& display) {
  return {"HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_RUNTIME_DIR=" + home.string(),
          "DISPLAY=" + display,
          "PATH=/usr/bin:/bin"};
}

// One limit covers reading and waiting together. A failed pipe or spawn also returns the default
// exit code -1, with no output.
CommandResult RunProgram(const fs::path& home, const std::string& display, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit) {
  CommandResult result;
  int out[2], err[2];
  // O_CLOEXEC closes the original pipe ends in the child; the copies made by dup2 lack the flag
  // and stay open as its standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const pid_t pid = Spawn(ProgramEnvironment(home, display), arguments, actions);
  // The child holds its own write ends now. The parent's are closed next, otherwise read() would
  // never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (pid <= 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // Read both until they close or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms cap lets the loop look at the deadline even when the child prints nothing.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN, so any event leads to a read, which then returns 0 at
      // the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so a closed stream is not looked at again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  // Not entered if reading used up the time; the child is then killed and exitCode stays -1, with
  // the output read so far kept.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A child ended by signal 9 gives 128 + 9 = 137.
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return result;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return result;
}

ProgramWithArguments::ProgramWithArguments(const fs::path& home, const std::string& display,
                                           const std::vector<std::string>& arguments, const fs::path& log)
    : log_(log) {
  std::vector<std::string> environment = ProgramEnvironment(home, display);
  environment.push_back("QUOR_DEBUG_OUTPUT=1");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = Spawn(environment, arguments, actions);
  posix_spawn_file_actions_destroy(&actions);
}

ProgramWithArguments::~ProgramWithArguments() {
  // Once WaitForExit has returned a code the pid is left alone, since the system may give a reaped
  // pid to another process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ProgramWithArguments::WaitForExit(std::chrono::milliseconds limit) {
  const int code = WaitForChildExit(pid_, limit);
  // -1 leaves exited_ false, so the destructor still ends the child.
  if (code != -1) exited_ = true;
  return code;
}

std::string ProgramWithArguments::Log() const { return ReadFile(log_); }

}  // namespace quor::test
