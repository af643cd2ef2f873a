#pragma once

// What becomes of a live wallpaper whose runners misbehave: one that passes the memory limit
// is started again once; one that ends by itself is started again, unless it ended three
// times within a minute. Then it is not started again until the user chooses it again.
#include <chrono>
#include <cstdint>
#include <deque>

#include <nlohmann/json.hpp>

namespace quor {

class RunnerWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Restart, GiveUp };

  // The user chose the wallpaper (again): its record starts afresh.
  void Chosen();
  Verdict Ended(Clock::time_point now);
  Verdict OverMemory();

 private:
  std::deque<Clock::time_point> ends_;  // within the last minute
  int memoryRestarts_ = 0;
};

// The memory a runner may hold, in bytes, from the settings' "runnerMemoryLimitMB" (a
// positive number of MiB), else a quarter of `physicalBytes`; 0: no limit.
std::uint64_t RunnerMemoryLimit(const nlohmann::json& settings, std::uint64_t physicalBytes);

}  // namespace quor
