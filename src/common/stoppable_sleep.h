#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quor {

// Sleeps for `duration`, or less when a stop is requested: worker threads end at once.
inline void SleepFor(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

// Sleeps until `deadline` (at once when it has passed), or less when a stop is requested.
template <typename Clock, typename Duration>
void SleepUntil(const std::stop_token& stop, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
}

}  // namespace quor
