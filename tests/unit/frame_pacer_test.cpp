// Frames on the source's clock, measured on a clock of the test's own.
#include "wallpaper/frame_pacer.h"

#include <gtest/gtest.h>


namespace quor {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

struct Playback {
  int shown = 0;
  double seconds = 0;  // from the first frame's start to the last frame's due time
};

// `frames` frames at `fps`, each costing `decode`, and `draw` more when it is drawn; the player
// sleeps until the next due time as the playback loop does.
Playback Play(double fps, std::chrono::microseconds decode, std::chrono::microseconds draw, int frames) {
  FramePacer pacer(fps);
  const Clock::time_point start{};
  Clock::time_point now = start;
  pacer.Restart(now);
  Playback run;
  for (int n = 0; n < frames; ++n) {
    now += decode;
    if (pacer.Show(now)) {
      ++run.shown;
      now += draw;
    }
    const Clock::time_point due = pacer.Advance();
    if (due > now) now = due;
  }
  run.seconds = std::chrono::duration<double>(now - start).count();
  return run;
}

TEST(FramePacerTest, TheWorkOfAFrameDoesNotSlowTheVideoAndLateFramesAreDropped) {
  struct Case {
    double fps;
    std::chrono::microseconds decode, draw;
    int shownAtLeast, shownAtMost;
    double secondsAtLeast, secondsAtMost;
  };
  const Case cases[] = {
      // Work well inside the interval: every frame, in exactly the source's time (the old loop
      // slept a whole interval after the work: 300 × (33.3 + 25) ms = 17.5 s).
      {30, 10ms, 15ms, 300, 300, 9.99, 10.01},
      {60, 1ms, 1ms, 600, 600, 9.99, 10.01},
      // Decoding and drawing together a little over the interval, decoding alone well inside:
      // some frames are not drawn and the video keeps its time.
      {30, 20ms, 20ms, 150, 290, 9.99, 10.1},
      // Decoding alone slower than the source: nothing keeps the time, but the video still
      // moves (at least every fourth frame drawn) and the lag is taken a second at a time.
      {30, 40ms, 10ms, 75, 300, 11.9, 15.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.decode.count() << " + " << c.draw.count() << " µs");
    const Playback run = Play(c.fps, c.decode, c.draw, static_cast<int>(c.fps * 10));
    EXPECT_GE(run.shown, c.shownAtLeast);
    EXPECT_LE(run.shown, c.shownAtMost);
    EXPECT_GE(run.seconds, c.secondsAtLeast);
    EXPECT_LE(run.seconds, c.secondsAtMost);
  }
}

TEST(FramePacerTest, APauseRestartsTheClockInsteadOfRacingToCatchUp) {
  FramePacer pacer(25);
  Clock::time_point now{};
  pacer.Restart(now);
  EXPECT_TRUE(pacer.Show(now));
  pacer.Advance();
  now += 5s;  // covered for five seconds
  pacer.Restart(now);
  EXPECT_TRUE(pacer.Show(now + 1ms));
  EXPECT_EQ(pacer.Advance(), now + 40ms);
}

}  // namespace
}  // namespace quor
