/*
 * Checks how a display mode and a monitor layout become the background's rectangle, the media
 * areas inside it and the monitor arguments for the runners, and how a mode is read from its
 * stored text. Layouts are filled in by hand, so no screen is needed. Rectangles are left, top,
 * right, bottom. BackgroundPlacement counts from the top left corner of the virtual screen,
 * MediaAreas from that of the background itself. In mirror mode a media area carries its monitor's
 * index in the layout, the same number the runner argument uses.
 */
#include "wallpaper/display_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quor {
namespace {

using ::testing::ElementsAre;

// Matching is case-sensitive and unknown text falls back to Span. Empty text is the exception: it
// gives no mode at all, so a caller can tell it from an unknown one.
TEST(DisplayModeTest, StoredTextsReadAsTheirModeAndAnythingElseAsSpan) {
  EXPECT_EQ(ParseDisplayMode("main"), DisplayMode::Main);
  EXPECT_EQ(ParseDisplayMode("mirror"), DisplayMode::Mirror);
  EXPECT_EQ(ParseDisplayMode("span"), DisplayMode::Span);
  EXPECT_EQ(ParseDisplayMode("Mirror"), DisplayMode::Span);
  EXPECT_EQ(ParseDisplayMode("MAIN"), DisplayMode::Span);
  EXPECT_EQ(ParseDisplayMode(""), std::nullopt);
  for (auto mode : {DisplayMode::Main, DisplayMode::Mirror, DisplayMode::Span}) {
    EXPECT_EQ(ParseDisplayMode(DisplayModeText(mode)), mode);
  }
}

TEST(DisplayModeTest, SecondMonitorLeftOfThePrimary) {
  MonitorLayout layout;
  // The left monitor is 1280 wide and 1024 high; its top lies 56 lower, so both bottoms meet at
  // 1080.
  layout.monitors = {Rect{0, 0, 1920, 1080}, Rect{-1280, 56, 0, 1080}};
  layout.primaryWidth = 1920;
  layout.primaryHeight = 1080;
  layout.virtualScreen = {-1280, 0, 1920, 1080};
  // The same layout as X11 reports it: nothing is negative, the primary starts at 1280.
  MonitorLayout x11 = layout;
  x11.monitors = {Rect{1280, 0, 3200, 1080}, Rect{0, 56, 1280, 1080}};
  // The primary moves right by the same 1280 as the rectangles and the virtual screen, so the two
  // layouts differ by a shift alone and must give equal results in each mode.
  x11.primaryLeft = 1280;
  x11.virtualScreen = {0, 0, 3200, 1080};
  for (auto mode : {DisplayMode::Main, DisplayMode::Mirror, DisplayMode::Span}) {
    EXPECT_EQ(BackgroundPlacement(mode, x11), BackgroundPlacement(mode, layout));
    EXPECT_EQ(MediaAreas(mode, x11), MediaAreas(mode, layout));
  }

  // Subtracting the virtual screen's left edge of -1280 moves the primary from 0..1920 to
  // 1280..3200.
  EXPECT_EQ(BackgroundPlacement(DisplayMode::Main, layout), (Rect{1280, 0, 3200, 1080}));
  EXPECT_EQ(BackgroundPlacement(DisplayMode::Span, layout), (Rect{0, 0, 3200, 1080}));
  EXPECT_EQ(BackgroundPlacement(DisplayMode::Mirror, layout), (Rect{0, 0, 3200, 1080}));

  // The background already sits on the primary here, so its media area starts at 0. Adding the
  // 1280 again would push the picture off that monitor.
  EXPECT_THAT(MediaAreas(DisplayMode::Main, layout), ElementsAre(MediaArea{{0, 0, 1920, 1080}, 0}));
  EXPECT_THAT(MediaAreas(DisplayMode::Span, layout), ElementsAre(MediaArea{{0, 0, 3200, 1080}, 0}));
  EXPECT_THAT(MediaAreas(DisplayMode::Mirror, layout),
              ElementsAre(MediaArea{{1280, 0, 3200, 1080}, 0}, MediaArea{{0, 56, 1280, 1080}, 1}));

  // Main and Span give one argument, the mode's own word; Mirror gives one index for each monitor.
  EXPECT_THAT(RunnerMonitorArguments(DisplayMode::Main, layout), ElementsAre("main"));
  EXPECT_THAT(RunnerMonitorArguments(DisplayMode::Span, layout), ElementsAre("span"));
  EXPECT_THAT(RunnerMonitorArguments(DisplayMode::Mirror, layout), ElementsAre("0", "1"));
}

TEST(DisplayModeTest, OneMonitorCoversTheSameAreaInEveryModeButRunnersDiffer) {
  MonitorLayout layout;
  layout.monitors = {Rect{0, 0, 2560, 1440}};
  layout.primaryWidth = 2560;
  layout.primaryHeight = 1440;
  layout.virtualScreen = {0, 0, 2560, 1440};
  for (auto mode : {DisplayMode::Main, DisplayMode::Mirror, DisplayMode::Span}) {
    EXPECT_THAT(MediaAreas(mode, layout), ElementsAre(MediaArea{{0, 0, 2560, 1440}, 0}));
    EXPECT_EQ(BackgroundPlacement(mode, layout), (Rect{0, 0, 2560, 1440}));
  }
  // With a single monitor the rectangles no longer tell the modes apart, but the arguments still
  // do: Mirror names the monitor by index, Main by its word.
  EXPECT_THAT(RunnerMonitorArguments(DisplayMode::Mirror, layout), ElementsAre("0"));
  EXPECT_THAT(RunnerMonitorArguments(DisplayMode::Main, layout), ElementsAre("main"));
}

TEST(DisplayModeTest, UnreadableMonitorLeavesAGapInMediaButStillGetsARunner) {
  MonitorLayout layout;
  layout.monitors = {Rect{0, 0, 100, 100}, std::nullopt, Rect{100, 0, 300, 50}};
  layout.primaryWidth = 100;
  layout.primaryHeight = 100;
  layout.virtualScreen = {0, 0, 300, 100};
  // The unreadable monitor keeps its place in the numbering. The areas are 0 and 2, not 0 and 1,
  // so they still match the runner arguments "0", "1" and "2".
  EXPECT_THAT(MediaAreas(DisplayMode::Mirror, layout),
              ElementsAre(MediaArea{{0, 0, 100, 100}, 0}, MediaArea{{100, 0, 300, 50}, 2}));
  EXPECT_THAT(RunnerMonitorArguments(DisplayMode::Mirror, layout), ElementsAre("0", "1", "2"));
  // Span fills the bounding rectangle, including the part no monitor shows.
  EXPECT_THAT(MediaAreas(DisplayMode::Span, layout), ElementsAre(MediaArea{{0, 0, 300, 100}, 0}));
}

}  // namespace
}  // namespace quor
