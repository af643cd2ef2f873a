// The desktop layer on a real Wayland compositor: sway headless, its outputs read back with
// grim. The port is driven in this process; the program is started as a user would start it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/image.h"
#include "wallpaper/occlusion.h"
#include "platform/wayland/desktop_wayland.h"
#include "support/desktop_probe.h"
#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/library_fixture.h"
#include "support/numbered_frames.h"
#include "support/numbered_video.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/sway_session.h"
#include "support/x_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Bgr = std::array<std::uint8_t, 3>;

constexpr Bgr kOrange{0, 140, 250};
constexpr Bgr kTeal{160, 150, 20};
constexpr Bgr kWhite{255, 255, 255};

bool Near(const Bgr& a, const Bgr& b) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int{a[i]} - int{b[i]}) > 6) return false;
  }
  return true;
}

std::string Show(const Bgr& p) {
  return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ")";
}

// The output's centre and two corners all show `colour`.
bool OutputShows(const test::SwaySession& sway, const std::string& output, const Bgr& colour, std::string* seen = nullptr) {
  const auto screen = test::Screen::Grab(sway, output);
  if (screen.empty()) return false;
  const Bgr centre = screen.Pixel(screen.width() / 2, screen.height() / 2);
  if (seen != nullptr) *seen = output + " centre " + Show(centre);
  return Near(centre, colour) && Near(screen.Pixel(1, 1), colour) &&
         Near(screen.Pixel(screen.width() - 2, screen.height() - 2), colour);
}

// Views (windows of the layout) that `pid` owns, from sway's tree.
std::vector<json> ViewsOf(const test::SwaySession& sway, pid_t pid) {
  std::vector<json> views;
  const auto tree = sway.Message({"-t", "get_tree"});
  if (!tree) return views;
  const auto walk = [&](const auto& self, const json& node) -> void {
    if (node.value("pid", 0) == pid) views.push_back(node);
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (node.contains(children)) {
        for (const auto& child : node[children]) self(self, child);
      }
    }
  };
  walk(walk, json::parse(*tree));
  return views;
}

// A frame of one colour, three bytes a pixel.
std::vector<std::uint8_t> Solid(int width, int height, const Bgr& colour) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) std::copy(colour.begin(), colour.end(), pixels.begin() + i);
  return pixels;
}

class WaylandDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = test::SwaySession::MissingPrograms();
    QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
    sway_ = std::make_unique<test::SwaySession>(640, 480);
    ASSERT_TRUE(sway_->running()) << sway_->Log();
    second_ = sway_->AddOutput(320, 240, 640, 0);
    ASSERT_FALSE(second_.empty()) << sway_->Log();
    desktop_ = platform::OpenWaylandDesktop(sway_->socket().c_str());
    ASSERT_NE(desktop_, nullptr) << sway_->Log();
    desktop_->SetDisplayChangeHandler([this] { ++changes_; });
    // sway shows a new output at its default mode first, then as configured.
    ASSERT_TRUE(Settled({Rect{0, 0, 640, 480}, Rect{640, 0, 960, 240}}));
  }

  // The desktop lists exactly `monitors`, within a deadline.
  bool Settled(const std::vector<Rect>& monitors) {
    return test::Eventually(
        [&] {
          const auto listed = desktop_->Monitors().monitors;
          if (listed.size() != monitors.size()) return false;
          for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i] != monitors[i]) return false;
          }
          return true;
        },
        5s);
  }
  void TearDown() override {
    desktop_.reset();
    sway_.reset();
  }

  // Both outputs in one background window, as Span and Mirror place it.
  void ShowOverEverything() {
    ASSERT_TRUE(desktop_->CreateBackgroundWindow());
    const auto layout = desktop_->Monitors();
    desktop_->ShowBackgroundWindow({0, 0, layout.virtualScreen.Width(), layout.virtualScreen.Height()});
  }

  std::unique_ptr<test::SwaySession> sway_;
  std::string second_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::atomic<int> changes_{0};
};

TEST_F(WaylandDesktopTest, ListsOutputsInTheCompositorsLayoutWithTheOneAtTheOriginAsMain) {
  const MonitorLayout layout = desktop_->Monitors();
  ASSERT_EQ(layout.monitors.size(), 2u);
  EXPECT_EQ(layout.monitors[0], (Rect{0, 0, 640, 480}));
  EXPECT_EQ(layout.monitors[1], (Rect{640, 0, 960, 240}));
  EXPECT_EQ(layout.virtualScreen, (Rect{0, 0, 960, 480}));
  EXPECT_EQ(std::tuple(layout.primaryLeft, layout.primaryTop, layout.primaryWidth, layout.primaryHeight),
            std::tuple(0, 0, 640, 480));
  EXPECT_EQ(desktop_->FrameBytesPerPixel(), 4);
  EXPECT_TRUE(desktop_->WindowsTopFirst().empty());
  EXPECT_FALSE(desktop_->SetSystemPicture(nullptr));
}

TEST_F(WaylandDesktopTest, APictureOnEachOutputStaysBehindAnApplicationWindowAndOutOfTheLayout) {
  ShowOverEverything();
  // The first output's frame decoded straight into the desktop's memory, the second's copied
  // from three-byte pixels.
  platform::Image target = desktop_->FrameTarget({0, 0, 640, 480});
  ASSERT_FALSE(target.Empty());
  ASSERT_EQ(target.BytesPerPixel(), 4);
  for (int y = 0; y < target.Height(); ++y) {
    for (int x = 0; x < target.Width(); ++x) std::copy(kOrange.begin(), kOrange.end(), target.Row(y) + x * 4);
  }
  EXPECT_TRUE(desktop_->DrawFrame({0, 0, 640, 480}, target.View()));
  const auto teal = Solid(320, 240, kTeal);
  EXPECT_TRUE(desktop_->DrawFrame({640, 0, 960, 240}, {teal.data(), 320, 240, 320 * 3, 3}));

  std::string seen;
  EXPECT_TRUE(test::Eventually([&] { return OutputShows(*sway_, "HEADLESS-1", kOrange, &seen); })) << seen;
  EXPECT_TRUE(test::Eventually([&] { return OutputShows(*sway_, second_, kTeal, &seen); })) << seen;
  // A layer surface, not a window: nothing of ours in the layout.
  EXPECT_THAT(ViewsOf(*sway_, ::getpid()), ::testing::IsEmpty());

  // An application window on the first output covers it; the second keeps the wallpaper.
  ASSERT_TRUE(sway_->Message({"focus", "output", "HEADLESS-1"}));
  test::WaylandWindow window(*sway_, kWhite);
  ASSERT_TRUE(window.shown());
  EXPECT_TRUE(test::Eventually([&] { return OutputShows(*sway_, "HEADLESS-1", kWhite, &seen); })) << seen;
  EXPECT_TRUE(OutputShows(*sway_, second_, kTeal, &seen)) << seen;
  const auto views = ViewsOf(*sway_, ::getpid());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].value("app_id", ""), "quor-test-window");
}

// An output at scale 2 is listed and drawn in its own pixels, not its logical size: columns
// one pixel wide come back from the screen as drawn.
TEST_F(WaylandDesktopTest, AScaledOutputIsDrawnInItsOwnPixelsUnlessOutputsWouldOverlap) {
  ASSERT_TRUE(sway_->Message({"output", second_, "scale", "2"}));
  ASSERT_TRUE(Settled({Rect{0, 0, 640, 480}, Rect{640, 0, 960, 240}}));
  ShowOverEverything();
  auto stripes = Solid(320, 240, kOrange);
  for (int y = 0; y < 240; ++y) {
    for (int x = 1; x < 320; x += 2) std::copy(kTeal.begin(), kTeal.end(), stripes.begin() + (y * 320 + x) * 3);
  }
  ASSERT_TRUE(desktop_->DrawFrame({640, 0, 960, 240}, {stripes.data(), 320, 240, 320 * 3, 3}));
  const auto striped = [&] {
    const auto screen = test::Screen::Grab(*sway_, second_);
    if (screen.width() != 320) return false;
    for (int x = 100; x < 110; ++x) {
      if (!Near(screen.Pixel(x, 120), x % 2 == 0 ? kOrange : kTeal)) return false;
    }
    return true;
  };
  EXPECT_TRUE(test::Eventually(striped));

  // The scaled output on the left with another right beside it: in pixels they would
  // overlap, so both are listed at their logical sizes (the compositor scales).
  ASSERT_TRUE(sway_->Message({"output", second_, "scale", "1", "position", "640", "0"}));
  ASSERT_TRUE(sway_->Message({"output", "HEADLESS-1", "scale", "2"}));
  ASSERT_TRUE(sway_->Message({"output", second_, "position", "320", "0"}));
  EXPECT_TRUE(Settled({Rect{0, 0, 320, 240}, Rect{320, 0, 640, 240}}));
}

// What pauses a video: a fullscreen window covers its own output, and only while it is
// fullscreen (a tiled window is neither maximized nor fullscreen to sway).
TEST_F(WaylandDesktopTest, AFullscreenWindowCoversItsOutputAndNoOther) {
  const auto visible = [&](const Rect& area) {
    return IsAreaVisible(area, 0, 0, desktop_->Monitors().monitors, desktop_->WindowsTopFirst());
  };
  const Rect first{0, 0, 640, 480}, second{640, 0, 960, 240};
  ASSERT_TRUE(sway_->Message({"focus", "output", second_}));
  test::WaylandWindow window(*sway_, kWhite);
  ASSERT_TRUE(window.shown());
  EXPECT_TRUE(test::Eventually([&] { return visible(first) && visible(second); }, 2s));

  ASSERT_TRUE(sway_->Message({"[app_id=quor-test-window]", "fullscreen", "enable"}));
  EXPECT_TRUE(test::Eventually([&] { return !visible(second); }));
  EXPECT_TRUE(visible(first));
  const auto windows = desktop_->WindowsTopFirst();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].frame, second);

  ASSERT_TRUE(sway_->Message({"[app_id=quor-test-window]", "fullscreen", "disable"}));
  EXPECT_TRUE(test::Eventually([&] { return visible(second); }));
}

// (sway 1.7's headless outputs cannot be disabled or unplugged: "Failed to commit output",
// so an output going away is not something this compositor can show.)
TEST_F(WaylandDesktopTest, AnOutputAddedWhileShownIsADisplayChangeAndGetsTheWallpaper) {
  ShowOverEverything();
  const auto orange = Solid(960, 480, kOrange);
  ASSERT_TRUE(desktop_->DrawFrame({0, 0, 960, 480}, {orange.data(), 960, 480, 960 * 3, 3}));
  std::string seen;
  ASSERT_TRUE(test::Eventually([&] { return OutputShows(*sway_, second_, kOrange, &seen); })) << seen;

  const int before = changes_.load();
  const std::string third = sway_->AddOutput(200, 160, 0, 480);
  ASSERT_FALSE(third.empty());
  ASSERT_TRUE(Settled({Rect{0, 0, 640, 480}, Rect{640, 0, 960, 240}, Rect{0, 480, 200, 640}}));
  EXPECT_GT(changes_.load(), before);
  EXPECT_EQ(desktop_->Monitors().virtualScreen, (Rect{0, 0, 960, 640}));
  // The old outputs keep their picture until the program rebuilds.
  EXPECT_TRUE(OutputShows(*sway_, "HEADLESS-1", kOrange, &seen)) << seen;
  // What the program does on a display change: the window made again over the new layout.
  desktop_->DestroyBackgroundWindow();
  ShowOverEverything();
  const auto teal = Solid(960, 640, kTeal);
  ASSERT_TRUE(desktop_->DrawFrame({0, 0, 960, 640}, {teal.data(), 960, 640, 960 * 3, 3}));
  for (const std::string& output : {std::string("HEADLESS-1"), second_, third}) {
    EXPECT_TRUE(test::Eventually([&] { return OutputShows(*sway_, output, kTeal, &seen); })) << seen;
  }
}

// ---- the program -------------------------------------------------------------------------

// Started with WAYLAND_DISPLAY alone (no XWayland), or with XWayland's DISPLAY as well.
class WaylandProgramTest : public ::testing::TestWithParam<bool> {};

TEST_P(WaylandProgramTest, APictureRestoredAtStartIsDrawnOnWaylandWithoutAWindow) {
  const std::string missing = test::SwaySession::MissingPrograms();
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::SwaySession sway(640, 480);
  ASSERT_TRUE(sway.running()) << sway.Log();
  std::unique_ptr<test::XServer> x;
  if (GetParam()) {
    x = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "640x480x24");
    ASSERT_TRUE(x->running());
  }
  test::TempDir home;
  const fs::path version =
      home.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "media" / "1";
  fs::create_directories(version);
  test::WriteFile(version / "manifest.json", test::MediaManifest("Media", "image", "orange.png").dump());
  ASSERT_TRUE(cv::imwrite((version / "orange.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 140, 250))));
  fs::create_directories(test::ProgramSettingsPath(home.path()).parent_path());
  test::WriteFile(test::ProgramSettingsPath(home.path()),
                  json{{"startedBefore", true}, {"runningWallpaper", (version / "orange.png").string()}}.dump());

  ASSERT_TRUE(test::WaitForFreePort(38183, 10s));
  test::ProgramProcess program(home.path(), x ? x->display() : "", {"WAYLAND_DISPLAY=" + sway.socket()});
  ASSERT_TRUE(program.started());
  std::string seen;
  EXPECT_TRUE(test::Eventually([&] { return OutputShows(sway, "HEADLESS-1", kOrange, &seen); }, 20s))
      << seen << "\n" << program.Log() << sway.Log();
  EXPECT_THAT(ViewsOf(sway, program.pid()), ::testing::IsEmpty());
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Desktop layer: Wayland"));
  EXPECT_THAT(program.Log(), ::testing::Not(::testing::HasSubstr("Couldn't setup wallpaper worker!")));
  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
}

INSTANTIATE_TEST_SUITE_P(Sessions, WaylandProgramTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithXWaylandDisplay" : "WaylandOnly"; });

// ---- live wallpapers ---------------------------------------------------------------------

const fs::path kPackages = fs::path(QUOR_SAMPLES_DIR) / "packages";
const fs::path kSpectrum = kPackages / "spectrum" / "1.0.0" / "game" / "spectrum.win";
const fs::path kDusk = kPackages / "dusk" / "1.0.0" / "dusk.png";

// Processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// One variable of a process's environment; empty when it has none.
std::string VariableOf(pid_t pid, const std::string& name) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(environ, entry, '\0')) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

// Points the spectrum scene leaves to its plain background: the right margin from top to
// bottom and the strip under the bars.
std::vector<std::pair<int, int>> BackgroundPoints(const test::Screen& screen) {
  const int w = screen.width(), h = screen.height();
  return {{w - 4, 4}, {w - 4, h / 2}, {w - 4, h - 4}, {4, h - 4}, {w / 2, h - 4}};
}

std::vector<Bgr> PixelsAt(const test::SwaySession& sway, const std::string& output) {
  const auto screen = test::Screen::Grab(sway, output);
  std::vector<Bgr> pixels;
  if (screen.empty()) return pixels;
  for (const auto& [x, y] : BackgroundPoints(screen)) pixels.push_back(screen.Pixel(x, y));
  return pixels;
}

bool AllNear(const std::vector<Bgr>& pixels, const Bgr& colour) {
  return !pixels.empty() && std::all_of(pixels.begin(), pixels.end(), [&](const Bgr& p) { return Near(p, colour); });
}

// The live sample chosen while a picture shows, on two outputs in Mirror: drawn by our own
// runner (one per output, each on a layer surface of its own in place of the program's
// picture, behind a window, with no window in the layout), or refused when "runnerPath" names a runner
// that is not ours, the picture staying.
struct LiveCase {
  const char* name;
  bool ourRunner;
  friend void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }
};

class WaylandLiveTest : public ::testing::TestWithParam<LiveCase> {};

TEST_P(WaylandLiveTest, TheLiveSampleIsDrawnByOurRunnerAloneAndAnotherRunnerIsRefused) {
  const std::string missing = test::SwaySession::MissingPrograms();
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::SwaySession sway(640, 480);
  ASSERT_TRUE(sway.running()) << sway.Log();
  const std::string second = sway.AddOutput(320, 240, 640, 0);
  ASSERT_FALSE(second.empty()) << sway.Log();
  test::TempDir home;
  // Another runner would leave a mark that it was started.
  const fs::path started = home.path() / "other-runner-started";
  const fs::path other = home.path() / "other-runner";
  test::WriteFile(other, "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 60\n");
  fs::permissions(other, fs::perms::owner_all);
  json settings = {{"startedBefore", true},
                   {"wallpaperPath", kPackages.string()},
                   {"runningWallpaper", kDusk.string()},
                   {"displayMode", "mirror"}};
  if (!GetParam().ourRunner) settings["runnerPath"] = other.string();
  fs::create_directories(test::ProgramSettingsPath(home.path()).parent_path());
  test::WriteFile(test::ProgramSettingsPath(home.path()), settings.dump());

  ASSERT_TRUE(test::WaitForFreePort(38183, 10s));
  test::ProgramProcess program(home.path(), "", {"WAYLAND_DISPLAY=" + sway.socket()});
  ASSERT_TRUE(program.started());
  // The picture first, on both outputs.
  std::vector<Bgr> picture;
  ASSERT_TRUE(test::Eventually([&] {
    picture = PixelsAt(sway, "HEADLESS-1");
    return !picture.empty() && !AllNear(picture, Bgr{0, 0, 0}) && !AllNear(PixelsAt(sway, second), Bgr{0, 0, 0});
  }, 20s)) << program.Log();
  std::this_thread::sleep_for(500ms);  // settled
  picture = PixelsAt(sway, "HEADLESS-1");

  test::FrameClient client(38183);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.ReadFrameContaining("connected"));
  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", kSpectrum.string()}}.dump());

  std::vector<pid_t> pids;  // our runners
  if (!GetParam().ourRunner) {
    EXPECT_TRUE(test::Eventually([&] {
      return program.Log().find("Live wallpapers cannot be shown behind the desktop here") != std::string::npos;
    }, 10s)) << program.Log();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(started)) << "the other runner was started";
    const auto now = PixelsAt(sway, "HEADLESS-1");
    ASSERT_EQ(now.size(), picture.size());
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_TRUE(Near(now[i], picture[i])) << Show(now[i]);
    EXPECT_EQ(json::parse(test::ReadFile(test::ProgramSettingsPath(home.path())))["runningWallpaper"], kDusk.string());
  } else {
    const json game = json::parse(test::ReadFile(kSpectrum));
    const auto bits = static_cast<std::uint32_t>(game["defaults"]["background"].get<std::int64_t>());
    const Bgr background{static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                         static_cast<std::uint8_t>(bits)};
    ASSERT_FALSE(AllNear(picture, background)) << "the picture must differ from the runner's background";
    for (const std::string& output : {std::string("HEADLESS-1"), second}) {
      EXPECT_TRUE(test::Eventually([&] { return AllNear(PixelsAt(sway, output), background); }, 20s))
          << output << " does not show the runner's picture\n" << program.Log() << sway.Log();
    }
    // Our runner beside the program, once per monitor, with the command line as on X11 and
    // its output named in its environment.
    std::map<std::string, std::string> runners;  // -monitor argument: output
    for (const pid_t child : ChildrenOf(program.pid())) {
      const auto line = test::CommandLineOf(child);
      if (line.empty() || fs::path(line.front()).filename() != "lw-runner") continue;
      pids.push_back(child);
      ASSERT_EQ(line.size(), 6u);
      EXPECT_EQ(line[3], kSpectrum.string());
      runners[line[5]] = VariableOf(child, "QUOR_WAYLAND_OUTPUT");
    }
    EXPECT_EQ(runners, (std::map<std::string, std::string>{{"0", "HEADLESS-1"}, {"1", second}}));

    // An application window stays in front; nothing of ours is in the layout.
    ASSERT_TRUE(sway.Message({"focus", "output", "HEADLESS-1"}));
    test::WaylandWindow window(sway, kWhite);
    ASSERT_TRUE(window.shown());
    ASSERT_TRUE(sway.Message({"[app_id=quor-test-window]", "floating", "enable"}));
    ASSERT_TRUE(sway.Message({"[app_id=quor-test-window]", "resize", "set", "200", "150"}));
    ASSERT_TRUE(sway.Message({"[app_id=quor-test-window]", "move", "position", "220", "165"}));
    std::string seen;
    EXPECT_TRUE(test::Eventually([&] {
      const auto screen = test::Screen::Grab(sway, "HEADLESS-1");
      if (screen.empty()) return false;
      seen = "window " + Show(screen.Pixel(320, 240)) + ", background";
      for (const auto& [x, y] : BackgroundPoints(screen)) seen += " " + Show(screen.Pixel(x, y));
      return Near(screen.Pixel(320, 240), kWhite) && AllNear(PixelsAt(sway, "HEADLESS-1"), background);
    })) << "the window is not in front of the runner's picture: " << seen << "\n" << *sway.Message({"-t", "get_tree"});
    EXPECT_THAT(ViewsOf(sway, program.pid()), ::testing::IsEmpty());
    for (const pid_t pid : pids) EXPECT_THAT(ViewsOf(sway, pid), ::testing::IsEmpty());

    // A program that was killed cannot end its runners, nor can the next run see their
    // surfaces to end them: they end by themselves once their host is gone.
    program.Kill();
    for (const pid_t pid : pids) EXPECT_TRUE(test::Eventually([&] { return test::ProcessEnded(pid); }, 10s));
    EXPECT_THAT(program.Log(), ::testing::HasSubstr("lw-runner: the host ended"));
    return;
  }
  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
}

INSTANTIATE_TEST_SUITE_P(Runners, WaylandLiveTest,
                         ::testing::Values(LiveCase{"OurRunner", true}, LiveCase{"AnotherRunner", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A video plays on Wayland alone (no XWayland); a fullscreen window on the output pauses it
// (foreign-toplevel through the occlusion check); closed, the last frame is there at once and
// the video plays on.
TEST(WaylandVideoTest, AFullscreenWindowPausesTheVideoAndItPlaysOnOnceClosed) {
  const std::string missing = test::SwaySession::MissingPrograms();
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::SwaySession sway(640, 360);
  ASSERT_TRUE(sway.running()) << sway.Log();
  test::TempDir home;
  const fs::path version =
      home.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "media" / "1";
  fs::create_directories(version);
  test::WriteFile(version / "manifest.json", test::MediaManifest("Media", "video", "numbered.avi").dump());
  ASSERT_TRUE(test::WriteNumberedVideo(version / "numbered.avi", test::kVideoFrames));
  fs::create_directories(test::ProgramSettingsPath(home.path()).parent_path());
  test::WriteFile(test::ProgramSettingsPath(home.path()),
                  json{{"startedBefore", true}, {"runningWallpaper", (version / "numbered.avi").string()}}.dump());
  ASSERT_TRUE(test::WaitForFreePort(38183, 10s));
  test::ProgramProcess program(home.path(), "", {"WAYLAND_DISPLAY=" + sway.socket()});
  ASSERT_TRUE(program.started());
  const auto frame = [&]() -> std::optional<int> {
    const auto screen = test::Screen::Grab(sway, "HEADLESS-1");
    std::vector<Bgr> row;
    for (int x = 0; x < screen.width(); ++x) row.push_back(screen.Pixel(x, screen.height() / 2));
    return test::NumberOnRow(row, test::kVideoBits);
  };
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  std::optional<int> first;
  ASSERT_TRUE(test::Eventually([&] { return (first = frame()).has_value(); }, 20s)) << program.Log();
  const auto firstAt = Clock::now();
  std::this_thread::sleep_for(2s);
  const std::optional<int> before = frame();
  const auto beforeAt = Clock::now();
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(*before, *first) << "the video does not play";
  const double rate = (*before - *first) / seconds(beforeAt - firstAt);

  // Covered: the program looks every 60 frames, so up to 60 (and those of opening the
  // window) may still come; playing on would bring far more.
  std::optional<int> uncovered;
  Clock::time_point uncoveredAt, closedAt;
  double allowed = 0;
  {
    test::WaylandWindow window(sway, kWhite);
    ASSERT_TRUE(window.shown());
    ASSERT_TRUE(sway.Message({"[app_id=quor-test-window]", "fullscreen", "enable"}));
    allowed = 60 + rate * (seconds(Clock::now() - beforeAt) + 0.5);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::clamp(2.5 * allowed / rate, 6.0, 30.0)));
    closedAt = Clock::now();
  }
  EXPECT_TRUE(test::Eventually([&] { return (uncovered = frame()).has_value(); }, 2s));
  uncoveredAt = Clock::now();
  ASSERT_TRUE(uncovered.has_value());
  const double playing = rate * seconds(uncoveredAt - beforeAt);
  ASSERT_GT(playing, 2 * allowed) << "covered too briefly to tell";
  ASSERT_LT(*before + playing, test::kVideoFrames) << "playing on, the video would have looped meanwhile";
  EXPECT_LE(*uncovered - *before, allowed + rate * seconds(uncoveredAt - closedAt))
      << "frames " << *before << " to " << *uncovered << " were drawn behind the window\n" << program.Log();
  EXPECT_TRUE(test::Eventually([&] {
    const auto now = frame();
    return now && *now > *uncovered;
  })) << "the video stays paused once uncovered";
  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
}

}  // namespace
}  // namespace quor
