/*
 * Decides whether a misbehaving runner is started again, and works out its memory limit. Ends and
 * memory restarts are counted separately; Chosen clears both.
 */
#include "wallpaper/runner_watchdog.h"

#include <cmath>

namespace quor {

namespace {
constexpr auto kEndWindow = std::chrono::minutes(1);
constexpr std::size_t kEndsBeforeGivingUp = 3;
constexpr int kMemoryRestarts = 1;
constexpr double kMaxLimitMiB = 1 << 30;  // far beyond any machine: a typo, not a limit
}  // namespace

void RunnerWatchdog::Chosen() {
  ends_.clear();
  memoryRestarts_ = 0;
}

RunnerWatchdog::Verdict RunnerWatchdog::Ended(Clock::time_point now) {
  ends_.push_back(now);
  while (!ends_.empty() && now - ends_.front() >= kEndWindow) ends_.pop_front();
  // Ends at 0, 20 and 59 seconds give up; at 0, 20 and 60 the first has expired, so the runner
  // restarts.
  return ends_.size() >= kEndsBeforeGivingUp ? Verdict::GiveUp : Verdict::Restart;
}

RunnerWatchdog::Verdict RunnerWatchdog::OverMemory() {
  // This count does not expire with time.
  if (memoryRestarts_ >= kMemoryRestarts) return Verdict::GiveUp;
  ++memoryRestarts_;
  return Verdict::Restart;
}

std::uint64_t RunnerMemoryLimit(const nlohmann::json& settings, std::uint64_t physicalBytes) {
  if (settings.is_object()) {
    const auto found = settings.find("runnerMemoryLimitMB");
    if (found != settings.end() && found->is_number()) {
      const double mib = found->get<double>();
      // Checked before the cast: the largest value gives 2^50 bytes, which fits.
      if (std::isfinite(mib) && mib >= 1 && mib <= kMaxLimitMiB) return static_cast<std::uint64_t>(mib * 1024 * 1024);
    }
  }
  return physicalBytes / 4;
}

}  // namespace quor
