#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quor::test {

struct CommandResult {
  int exitCode = -1;  // -1: still running at the deadline (then killed)
  std::string out;
  std::string err;
};

// The program's environment for a private home (HOME and the XDG folders under `home`) on
// `display`, as ProgramProcess gives it.
std::vector<std::string> ProgramEnvironment(const std::filesystem::path& home, const std::string& display);

// Runs the program with `arguments` to its end, reading what it prints. Nothing is written
// into `home` by this helper.
CommandResult RunProgram(const std::filesystem::path& home, const std::string& display,
                         const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The program started with `arguments` that keeps running (it becomes the instance); its
// standard error (diagnostics included) goes to `log`. Killed if still running when the
// object goes.
class ProgramWithArguments {
 public:
  ProgramWithArguments(const std::filesystem::path& home, const std::string& display,
                       const std::vector<std::string>& arguments, const std::filesystem::path& log);
  ~ProgramWithArguments();
  ProgramWithArguments(const ProgramWithArguments&) = delete;
  ProgramWithArguments& operator=(const ProgramWithArguments&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once it ended within `limit` (128 + signal when killed), or -1.
  int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Log() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace quor::test
