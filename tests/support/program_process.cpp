/*
 * Starts a program as a child process with an environment built from scratch, follows it to its
 * end and reads its log. The constructor spawns the child and keeps its pid; WaitForExit reaps it
 * through WaitForChildExit and sets exited_. From then on Terminate, Kill and the destructor send
 * no signal, because the system may have given the pid to another process.
 */
#include "support/program_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProgramProcess::ProgramProcess(const fs::path& home, const std::string& display,
                               const std::vector<std::string>& extraEnvironment, const fs::path& executable) {
  static int count = 0;
  log_ = home / ("program-" + std::to_string(++count) + ".log");
  std::vector<std::string> environment{"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_RUNTIME_DIR=" + home.string(),
                                       "DISPLAY=" + display,
                                       "PATH=/usr/bin:/bin"};
  // The tests read the program's diagnostics from its log, unless a test decides otherwise.
  const bool outputChosen = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                        [](const std::string& entry) { return entry.starts_with("QUOR_DEBUG_OUTPUT="); });
  // Added only when absent, because the extra entries are appended, not merged: two entries of one
  // name would both reach the program.
  if (!outputChosen) environment.push_back("QUOR_DEBUG_OUTPUT=1");
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must not change until posix_spawn
  // has returned.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string programPath = executable.empty() ? std::string(QUOR_PROGRAM_PATH) : executable.string();
  char* program = programPath.data();
  // The program takes no arguments: one is passed to show that it changes nothing.
  char ignored[] = "--arguments-have-no-effect";
  char* argv[] = {program, ignored, nullptr};
  if (::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
  // SIGKILL cannot be caught, so the wait without a limit comes to an end; it also reaps the
  // child, which would otherwise stay a zombie.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ProgramProcess::Terminate() {
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
}

void ProgramProcess::Kill() {
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
}

int WaitForChildExit(pid_t pid, std::chrono::milliseconds limit) {
  // waitpid takes 0 and negative values to mean a group of children or any child, so the -1 of a
  // failed start must not reach it.
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

int ProgramProcess::WaitForExit(std::chrono::milliseconds limit) {
  const int code = WaitForChildExit(pid_, limit);
  // Exit codes run from 0 to 255, so -1 cannot be one. The child is now reaped: a second call
  // would find nothing, wait out its limit and return -1.
  if (code != -1) exited_ = true;
  return code;
}

std::string ProgramProcess::Log() const { return ReadFile(log_); }

fs::path ProgramSettingsPath(const fs::path& home) {
  return home / "config" / "Tarvane Software" / "Quor Live Wallpaper" / "settings.json";
}

bool WaitForFreePort(std::uint16_t port, std::chrono::milliseconds limit) {
  return Eventually(
      [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Trying to bind shows whether the port can be taken. With SO_REUSEADDR, old connections
        // in TIME_WAIT do not count as a user of the port, while a listening socket still makes
        // bind fail.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return free;
      },
      limit);
}

}  // namespace quor::test
