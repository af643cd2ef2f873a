#pragma once

#include <chrono>

namespace quor {

// Paces a stream of frames on an absolute clock: frame n is due at start + n × interval, so
// the time spent decoding and drawing never adds up into a slower video. A frame that is
// ready only when its successor is due is dropped (not drawn) so that the next one is on time.
// Never more than a few in a row: a machine that cannot keep up still sees the video move,
// and one that falls more than a second behind takes the lag instead of dropping for ever.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMostDroppedInARow = 3;
  static constexpr std::chrono::seconds kLargestLag{1};

  explicit FramePacer(double framesPerSecond)
      : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / framesPerSecond))) {}

  // The next frame is due at `now`: at the start and after a pause (a covered monitor does
  // not catch up on the frames it did not show).
  void Restart(Clock::time_point now) {
    due_ = now;
    dropped_ = 0;
  }

  // Whether the current frame, ready at `now`, is drawn.
  bool Show(Clock::time_point now) {
    if (now < due_ + interval_) {
      dropped_ = 0;
      return true;
    }
    if (now > due_ + kLargestLag) {
      Restart(now);
      return true;
    }
    if (++dropped_ > kMostDroppedInARow) {
      dropped_ = 0;
      return true;
    }
    return false;
  }

  // On to the next frame; returns when it is due.
  Clock::time_point Advance() {
    due_ += interval_;
    return due_;
  }

  Clock::duration Interval() const { return interval_; }

 private:
  Clock::duration interval_;
  Clock::time_point due_{};
  int dropped_ = 0;
};

}  // namespace quor
