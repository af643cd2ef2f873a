#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::platform {

using ProcessId = std::int64_t;

// A process this program started. Destroying the object does not end the process.
class Process {
 public:
  virtual ~Process() = default;
  virtual ProcessId Id() const = 0;
  // Ends the process: asks it to stop, waits at most `wait`, then forces it and waits at
  // most one second more; it is normally gone (and reaped) when this returns. Never waits
  // longer: one that still cannot be collected (held by a debugger, stuck in the kernel)
  // is collected later, when another process is started or ended.
  virtual void Terminate(std::chrono::milliseconds wait) = 0;
  virtual bool IsRunning() = 0;
  // Stops the process where it is (it gets no processor time, its memory stays) or lets it
  // go on. False when the system refused.
  virtual bool Suspend(bool /*suspended*/) { return false; }
  // The memory the process holds in RAM now (resident set; Windows: working set), in bytes;
  // nothing when it cannot be read.
  virtual std::optional<std::uint64_t> MemoryBytes() { return std::nullopt; }
};

// Starts `executable` with `arguments` (not including the program name), with this
// process's environment (plus `environment`'s "NAME=value" entries, which replace any of
// the same name) and current folder and no inherited handles: the child gets standard
// input, output and error only. Null on failure.
std::unique_ptr<Process> StartProcess(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment = {});

// Ends a process this program did not start (a runner left over from an earlier run).
// False when it could not be signalled.
bool TerminateProcessById(ProcessId id, std::chrono::milliseconds wait);

ProcessId CurrentProcessId();

}  // namespace quor::platform
