#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quor {

// Where the standard library's atomic waits have no futex beneath them (libstdc++ 12 on
// Windows), a std::stop_callback removed while another thread runs it can miss its wake-up
// and hang the removing thread for good (libstdc++ bug 106183): condition_variable_any's
// stop-token waits remove one every time. There the sleep is cut into short slices that look
// at the stop request instead, so a stop still ends it within kStopSlice.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX)
#define QUOR_SLEEP_IN_SLICES 1
inline constexpr std::chrono::milliseconds kStopSlice{50};  // 20 looks a second per sleeping thread
#endif

// Sleeps until `deadline` (at once when it has passed), or less when a stop is requested.
template <typename Clock, typename Duration>
void SleepUntil(const std::stop_token& stop, std::chrono::time_point<Clock, Duration> deadline) {
#ifdef QUOR_SLEEP_IN_SLICES
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<typename Clock::duration>(deadline - now, kStopSlice));
  }
#else
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
#endif
}

// Sleeps for `duration`, or less when a stop is requested: worker threads end at once.
inline void SleepFor(const std::stop_token& stop, std::chrono::milliseconds duration) {
  SleepUntil(stop, std::chrono::steady_clock::now() + duration);
}

}  // namespace quor
