/*
 * Checks the geometry that decides what part of an area is still uncovered and how one size is
 * scaled and cropped to cover another. The region and fitting tests run a table of inputs through
 * one loop, so a new case is one more row. The occlusion test instead calls IsAreaVisible with
 * hand-made window lists, topmost window first, against two monitors of different height.
 * Rectangles are given as left, top, right and bottom, and the right and bottom edges lie outside.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wallpaper/media.h"
#include "wallpaper/occlusion.h"
#include "wallpaper/region.h"

namespace quor {
namespace {

TEST(RegionTest, SubtractingLeavesExactlyWhatIsUncovered) {
  struct Case {
    const char* name;
    std::vector<Rect> cuts;
    long long area;
  };
  const Rect monitor{0, 0, 100, 100};
  // The areas are worked out by hand. The two overlapping cuts take 60 x 60 = 3600 each but share
  // the 20 x 20 square from 40 to 60, so 400 is added back and 3200 remain. A cut that starts at x
  // = 100 only touches the edge and takes nothing.
  const Case cases[] = {
      {"nothing", {}, 10000},
      {"outside", {{100, 0, 200, 100}}, 10000},
      {"all", {{-10, -10, 110, 110}}, 0},
      {"left half then right half", {{0, 0, 50, 100}, {50, 0, 100, 100}}, 0},
      {"a hole in the middle", {{25, 25, 75, 75}}, 7500},
      {"overlapping cuts", {{0, 0, 60, 60}, {40, 40, 100, 100}}, 10000 - 3600 - 3600 + 400},
      {"one column left", {{1, 0, 100, 100}}, 100},
  };
  for (const auto& c : cases) {
    Region region(monitor);
    for (const auto& cut : c.cuts) region.Subtract(cut);
    EXPECT_EQ(region.Area(), c.area) << c.name;
    EXPECT_EQ(region.Empty(), c.area == 0) << c.name;
  }
}

TEST(FitToAreaTest, CoversTheAreaAndCropsAroundTheCentre) {
  struct Case {
    int w, h, W, H;
    Fit fit;
  };
  // Both sides grow by the larger of the two ratios, and the surplus is split evenly and rounded
  // down. For 1920x1080 on 1920x1200 the ratio is 1200 / 1080, so the width becomes 2133 and (2133
  // - 1920) / 2 gives the offset 106.
  const Case cases[] = {
      {1920, 1080, 1920, 1200, {2133, 1200, 106, 0, true}},  // wider: crop the sides
      {1280, 720, 1920, 1080, {1920, 1080, 0, 0, true}},     // same shape: no crop
      {1920, 1440, 1920, 1080, {1920, 1080, 0, 0, false}},   // one side matches: no scaling
      {1080, 1920, 1920, 1080, {1920, 3413, 0, 1166, true}}, // taller: crop top and bottom
      {1366, 768, 1366, 768, {1366, 768, 0, 0, false}},
  };
  for (const auto& c : cases) {
    const Fit fit = FitToArea(c.w, c.h, c.W, c.H);
    EXPECT_EQ(fit.scaledWidth, c.fit.scaledWidth) << c.w << "x" << c.h;
    EXPECT_EQ(fit.scaledHeight, c.fit.scaledHeight) << c.w << "x" << c.h;
    EXPECT_EQ(fit.offsetX, c.fit.offsetX) << c.w << "x" << c.h;
    EXPECT_EQ(fit.offsetY, c.fit.offsetY) << c.w << "x" << c.h;
    EXPECT_EQ(fit.scaled, c.fit.scaled) << c.w << "x" << c.h;
  }
}

TEST(OcclusionTest, TheWalkFromTheTopDown) {
  const std::vector<std::optional<Rect>> monitors{Rect{1280, 0, 3200, 1080}, Rect{0, 0, 1280, 1024}};
  const Rect primary{1280, 0, 3200, 1080};
  const Rect second{0, 0, 1280, 1024};
  const Rect span{0, 0, 3200, 1080};
  const ScreenWindow desktop{{0, 0, 3200, 1080}, true, false, false, true};
  // The flags after the rectangle are, in order: shown, on another workspace, translucent,
  // desktop.
  const auto opaque = [](Rect r) { return ScreenWindow{r, true, false, false, false}; };

  EXPECT_FALSE(IsAreaVisible(primary, 0, 0, monitors, {opaque(primary), desktop}));
  EXPECT_TRUE(IsAreaVisible(second, 0, 0, monitors, {opaque(primary), desktop}));
  // One uncovered monitor is enough to make an area that spans both visible.
  EXPECT_TRUE(IsAreaVisible(span, 0, 0, monitors, {opaque(primary), desktop}));
  EXPECT_FALSE(IsAreaVisible(span, 0, 0, monitors, {opaque(primary), opaque(second), desktop}));
  // Halves, translucent, other workspace, minimised, below the desktop.
  EXPECT_FALSE(IsAreaVisible(second, 0, 0, monitors, {opaque({0, 0, 640, 1024}), opaque({640, 0, 1280, 1024})}));
  EXPECT_TRUE(IsAreaVisible(second, 0, 0, monitors, {ScreenWindow{second, true, false, true, false}}));
  EXPECT_TRUE(IsAreaVisible(second, 0, 0, monitors, {ScreenWindow{second, true, true, false, false}}));
  EXPECT_TRUE(IsAreaVisible(second, 0, 0, monitors, {ScreenWindow{second, false, false, false, false}}));
  EXPECT_TRUE(IsAreaVisible(second, 0, 0, monitors, {desktop, opaque(second)}));
  // The area is moved by the window's origin; an area on no monitor counts as visible.
  EXPECT_FALSE(IsAreaVisible({0, 0, 1920, 1080}, 1280, 0, monitors, {opaque(primary)}));
  EXPECT_TRUE(IsAreaVisible({0, 2000, 10, 2010}, 0, 0, monitors, {opaque(span)}));
  // The part of the bounding box no monitor shows does not count.
  EXPECT_FALSE(IsAreaVisible(span, 0, 0, monitors, {opaque({0, 0, 3200, 1024}), opaque({1280, 1024, 3200, 1080})}));
}

}  // namespace
}  // namespace quor
