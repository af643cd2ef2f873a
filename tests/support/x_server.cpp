/*
 * Starts a private X server and points DISPLAY at it until destruction. The server picks a free
 * display number itself and reports it through a pipe, so tests running side by side do not
 * collide; the constructor waits for that number, and xrandr calls then name the display
 * explicitly.
 */
#include "support/x_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

namespace quor::test {
namespace {

pid_t Spawn(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  std::vector<std::string> copies(command);
  for (auto& part : copies) argv.push_back(part.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

XServer::XServer(Kind kind, const std::string& xvfbScreen, const std::vector<std::string>& xvfbOptions) {
  int fds[2];
  if (::pipe(fds) != 0) return;  // the write end is inherited: the server writes its number there
  std::vector<std::string> command;
  if (kind == Kind::Xvfb) {
    command = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", xvfbScreen, "-nolisten", "tcp",
               "+extension", "RANDR", "-noreset"};
    command.insert(command.end(), xvfbOptions.begin(), xvfbOptions.end());
  } else {
    const std::string config = std::string(QUOR_TEST_FIXTURES) + "/xorg-dummy.conf";
    command = {"Xorg", "-displayfd", std::to_string(fds[1]), "-config", config, "-nolisten", "tcp", "-noreset",
               "-logfile", (folder_.path() / "Xorg.log").string(), "-configdir", folder_.path().string()};
  }
  pid_ = Spawn(command);
  ::close(fds[1]);
  if (pid_ > 0) {
    std::string number;
    pollfd entry{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waking every 200 ms lets the deadline be checked while the server is silent.
      if (::poll(&entry, 1, 200) <= 0) continue;
      char c;
      // The write end here is already closed, so a server that dies gives end of file instead of a
      // full 20-second wait. The bytes "99" and a newline become ":99".
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    if (!number.empty()) display_ = ":" + number;
  }
  ::close(fds[0]);
  if (const char* previous = std::getenv("DISPLAY")) {
    hadDisplay_ = true;
    previousDisplay_ = previous;
  }
  if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
}

XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 sleeps of 50 ms, about 5 seconds. If the loop already reaped the server, the next
    // waitpid returns -1, not 0, and SIGKILL is skipped.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (hadDisplay_) {
    ::setenv("DISPLAY", previousDisplay_.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

bool XServer::Xrandr(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"xrandr", "-display", display_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = Spawn(command);
  if (pid <= 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool XServer::SecondMonitorLeftOfPrimary() const {
  // The mode must belong to the output before it can be selected. This result is ignored; the
  // second call decides. DUMMY1 covers x 0 to 1279, so the primary starts at 1280.
  Xrandr({"--addmode", "DUMMY1", "1280x1024"});
  return Xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "1280x0", "--primary", "--output", "DUMMY1",
                 "--mode", "1280x1024", "--pos", "0x0"});
}

}  // namespace quor::test
