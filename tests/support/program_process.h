#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quor::test {

// The real program, started with a private home (HOME and the XDG folders under `home`) on
// `display`; its standard error goes to a log file in `home`, diagnostics included unless
// `extraEnvironment` sets QUOR_DEBUG_OUTPUT itself. Killed if still running when
// the object goes.
class ProgramProcess {
 public:
  // `program`: another copy of the program to run (empty: the one built with the tests).
  ProgramProcess(const std::filesystem::path& home, const std::string& display,
                 const std::vector<std::string>& extraEnvironment = {},
                 const std::filesystem::path& program = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Terminate();
  // SIGKILL, as a crash would end it; the program gets no chance to clean up.
  void Kill();
  // The exit code once it ended within `limit` (128 + signal when killed), or -1.
  int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Log() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The exit code of child `pid` once it ended within `limit` (128 + signal when killed; the
// child is reaped), or -1.
int WaitForChildExit(pid_t pid, std::chrono::milliseconds limit);

// The settings file of the program under `home`.
std::filesystem::path ProgramSettingsPath(const std::filesystem::path& home);

// Waits until nothing listens on 127.0.0.1:`port` (an earlier program may still be ending).
bool WaitForFreePort(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace quor::test
