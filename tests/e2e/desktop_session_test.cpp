// The real program on the desktops people run: a window manager with a panel and its tray,
// with and without a compositor. What a user would see is read from the screen's pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <thread>

#include "platform/linux/icon_manager.h"
#include "support/command_process.h"
#include "support/desktop_probe.h"
#include "support/numbered_frames.h"
#include "support/numbered_video.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/x_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DesktopSession;
using test::Eventually;
using test::Bgr;
using test::Near;
using test::Show;
using Kind = DesktopSession::Kind;

constexpr std::uint16_t kPort = 38183;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::string KindName(const ::testing::TestParamInfo<Kind>& info) { return DesktopSession::Name(info.param); }



// ---- the desktops themselves ----------------------------------------------------------------

class DesktopSessionTest : public ::testing::TestWithParam<Kind> {};

TEST_P(DesktopSessionTest, StartsWithItsTrayLosesAndRegainsItAndLeavesNothingBehind) {
  const std::string missing = DesktopSession::MissingPrograms(GetParam());
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::TempDir home;
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  pid_t group = 0;
  {
    DesktopSession session(GetParam(), server.display(), home.path());
    ASSERT_TRUE(session.running()) << session.Log();
    group = session.processGroup();
    EXPECT_EQ(session.TrayAvailable(), GetParam() != Kind::NotifierOnly);
    EXPECT_TRUE(session.StatusNotifierWatcherAvailable());
    EXPECT_EQ(session.CompositorActive(), GetParam() == Kind::Compositing);
    const auto environment = session.SessionEnvironment();
    EXPECT_THAT(environment, ::testing::Contains(::testing::StartsWith("DBUS_SESSION_BUS_ADDRESS=unix:")));
    EXPECT_THAT(environment, ::testing::Contains(::testing::StartsWith("XDG_CURRENT_DESKTOP=")));
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), environment.front().substr(25).c_str());

    // One bar along the top; the window manager keeps it out of the work area.
    const auto panel = session.PanelArea();
    ASSERT_TRUE(panel.has_value());
    EXPECT_EQ((*panel)[0], 0);
    EXPECT_EQ((*panel)[1], 0);
    EXPECT_EQ((*panel)[2], kWidth);
    const auto work = session.WorkArea();
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(*work, (std::array{0, (*panel)[3], kWidth, kHeight - (*panel)[3]}));

    // A maximized application fills the work area; the panel stays in front of it.
    test::DesktopProbe probe(server.display());
    const auto window = session.OpenMaximizedWindow();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(Eventually([&] { return probe.Pixel(kWidth / 2, kHeight / 2) == (Bgr{255, 255, 255}); }));
    EXPECT_NE(probe.Pixel(kWidth / 2, (*panel)[3] / 2), (Bgr{255, 255, 255}));
    session.CloseWindow(window);

    // A panel that crashes takes its tray along; started again, the tray is back.
    session.StopPanel();
    EXPECT_FALSE(session.TrayAvailable());
    EXPECT_FALSE(session.StatusNotifierWatcherAvailable());
    EXPECT_FALSE(session.running());
    EXPECT_TRUE(session.StartPanel()) << session.Log();
    EXPECT_TRUE(session.running());
  }
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  EXPECT_TRUE(Eventually([&] { return ::kill(-group, 0) != 0; }, 5s)) << "a process of the session outlived it";
}

TEST_P(DesktopSessionTest, APanelStartedLaterBringsTheTray) {
  const std::string missing = DesktopSession::MissingPrograms(GetParam());
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::TempDir home;
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  DesktopSession session(GetParam(), server.display(), home.path(), {.panel = false});
  ASSERT_TRUE(session.running()) << session.Log();
  EXPECT_FALSE(session.TrayAvailable());
  EXPECT_FALSE(session.PanelArea().has_value());
  EXPECT_TRUE(session.StartPanel()) << session.Log();
  EXPECT_EQ(session.TrayAvailable(), GetParam() != Kind::NotifierOnly);
  EXPECT_TRUE(session.StatusNotifierWatcherAvailable());
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopSessionTest, ::testing::ValuesIn(test::AllDesktops()), KindName);

// ---- the program on them -------------------------------------------------------------------

// The program on a desktop of `kind`; the parameterised fixtures below choose it.
class DesktopProgramFixture : public ::testing::Test {
 protected:
  void StartDesktop(Kind kind) {
    const std::string missing = DesktopSession::MissingPrograms(kind);
    QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    // The program's port is fixed; another program of an earlier test may still hold it.
    ASSERT_TRUE(test::WaitForFreePort(kPort, 60s)) << "port " << kPort << " stays taken";
    session_ = std::make_unique<DesktopSession>(kind, server_->display(), home_.path());
    ASSERT_TRUE(session_->running()) << session_->Log();
    const auto panel = session_->PanelArea();
    ASSERT_TRUE(panel.has_value());
    panelBottom_ = (*panel)[1] + (*panel)[3];
    probe_ = std::make_unique<test::DesktopProbe>(server_->display());
    ASSERT_TRUE(probe_->connected());
  }
  void TearDown() override {
    probe_.reset();
    session_.reset();
    server_.reset();
  }

  // Installs a package with one picture or video and saves it as the wallpaper to restore.
  fs::path InstallMedia(const std::string& type, const std::string& file) {
    const fs::path version =
        home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "media" / "1";
    fs::create_directories(version);
    test::WriteFile(version / "manifest.json", test::MediaManifest("Media", type, file).dump());
    SaveRunning(version / file);
    return version / file;
  }
  void SaveRunning(const fs::path& wallpaper, const json& more = json::object()) {
    json settings = {{"startedBefore", true}, {"runningWallpaper", wallpaper.string()}};
    settings.update(more);
    fs::create_directories(test::ProgramSettingsPath(home_.path()).parent_path());
    test::WriteFile(test::ProgramSettingsPath(home_.path()), settings.dump());
  }
  std::unique_ptr<test::ProgramProcess> StartProgram() {
    return std::make_unique<test::ProgramProcess>(home_.path(), server_->display(), session_->SessionEnvironment());
  }
  // The panel is still drawn over the wallpaper: none of its pixels has the wallpaper's colour.
  bool PanelShownOver(const Bgr& wallpaper) {
    const auto row = probe_->Row(0, panelBottom_ / 2, kWidth);
    return !row.empty() && std::none_of(row.begin(), row.end(), [&](const Bgr& pixel) { return Near(pixel, wallpaper); });
  }
  void EndProgram(test::ProgramProcess& program) {
    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
  }

  test::TempDir home_;
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<test::DesktopProbe> probe_;
  int panelBottom_ = 0;
};

class DesktopProgramTest : public DesktopProgramFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override { StartDesktop(GetParam()); }
};

TEST_P(DesktopProgramTest, AnImageRestoredAtStartIsOnTheScreenBelowThePanel) {
  // Left half orange, right half teal: the picture itself, scaled over the monitor.
  cv::Mat picture(90, 160, CV_8UC3, cv::Scalar(0, 140, 250));
  picture(cv::Rect(80, 0, 80, 90)).setTo(cv::Scalar(160, 150, 20));
  const fs::path image = InstallMedia("image", "halves.png");
  ASSERT_TRUE(cv::imwrite(image.string(), picture));
  const Bgr orange{0, 140, 250}, teal{160, 150, 20};

  auto program = StartProgram();
  const auto shows = [&] {
    return Near(probe_->Pixel(kWidth / 4, kHeight / 2), orange) && Near(probe_->Pixel(3 * kWidth / 4, kHeight / 2), teal) &&
           Near(probe_->Pixel(8, kHeight - 8), orange) && Near(probe_->Pixel(kWidth - 8, panelBottom_ + 4), teal);
  };
  EXPECT_TRUE(Eventually(shows, 20s)) << "the screen shows " << Show(probe_->Pixel(kWidth / 4, kHeight / 2))
                                       << " and " << Show(probe_->Pixel(3 * kWidth / 4, kHeight / 2)) << "\n"
                                       << program->Log();
  EXPECT_TRUE(PanelShownOver(orange) && PanelShownOver(teal)) << "the wallpaper covers the panel";
  EndProgram(*program);
}

// A configuration colour (0xAABBGGRR, any number) as the screen shows it.
Bgr ScreenColour(const json& value) {
  const auto bits = static_cast<std::uint32_t>(value.get<std::int64_t>());
  return {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

TEST_P(DesktopProgramTest, ALiveWallpaperRestoredAtStartIsOnTheScreenBelowThePanel) {
  const fs::path packages = fs::path(QUOR_SAMPLES_DIR) / "packages";
  const fs::path spectrum = packages / "spectrum" / "1.0.0" / "game" / "spectrum.win";
  SaveRunning(spectrum, {{"wallpaperPath", packages.string()}});
  const Bgr background = ScreenColour(json::parse(test::ReadFile(spectrum))["defaults"]["background"]);

  auto program = StartProgram();
  // The scene leaves its side margins to its plain background.
  const auto shows = [&] {
    return Near(probe_->Pixel(4, kHeight / 2), background, 2) &&
           Near(probe_->Pixel(kWidth - 4, kHeight / 2), background, 2) &&
           Near(probe_->Pixel(4, panelBottom_ + 4), background, 2);
  };
  EXPECT_TRUE(Eventually(shows, 30s)) << "the screen shows " << Show(probe_->Pixel(4, kHeight / 2))
                                       << ", the runner draws " << Show(background) << "\n"
                                       << program->Log();
  EXPECT_TRUE(PanelShownOver(background)) << "the wallpaper covers the panel";
  EndProgram(*program);
}

// ---- a video whose frames say their own number ----------------------------------------------

using test::kVideoBits;
using test::kVideoFps;
using test::kVideoFrames;
using test::WriteNumberedVideo;

// The number of the frame on the screen, read across row `y`; nothing when the row does not
// show a frame of that video (another window, black).
std::optional<int> FrameOnScreen(test::DesktopProbe& probe, int y) {
  const auto row = probe.Row(0, y, kWidth);
  if (row.size() != static_cast<std::size_t>(kWidth)) return std::nullopt;
  return test::NumberOnRow(row, kVideoBits);
}

// The stripes' centres as the screen shows them, for failure messages.
std::string DescribeRow(test::DesktopProbe& probe, int y) {
  constexpr int stripes = kVideoBits + 2;
  std::string text = "row " + std::to_string(y) + ":";
  for (int i = 0; i < stripes; ++i) text += " " + Show(probe.Pixel((2 * i + 1) * kWidth / (2 * stripes), y));
  return text;
}

TEST_P(DesktopProgramTest, AMaximizedWindowPausesTheVideoAndItPlaysOnOnceUncovered) {
  ASSERT_TRUE(WriteNumberedVideo(InstallMedia("video", "numbered.avi"), kVideoFrames));
  auto program = StartProgram();
  const int y = (panelBottom_ + kHeight) / 2;
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  // Playing: the number on the screen goes up; how fast it goes here is the yardstick.
  std::optional<int> first;
  ASSERT_TRUE(Eventually([&] { return (first = FrameOnScreen(*probe_, y)).has_value(); }, 20s))
      << "no frame of the video on the screen, " << DescribeRow(*probe_, y) << "\n"
      << program->Log();
  const auto firstAt = Clock::now();
  std::this_thread::sleep_for(2s);
  std::optional<int> before = FrameOnScreen(*probe_, y);
  const auto beforeAt = Clock::now();
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(*before, *first) << "the video does not play";
  const double rate = (*before - *first) / seconds(beforeAt - firstAt);

  // Covered: the program checks every 60 frames whether anyone can see its area, so up to
  // 60 frames (and those of opening the window) may still come; playing on would bring far more.
  ASSERT_TRUE(session_->PanelArea().has_value()) << "the panel is up";
  const auto window = session_->OpenMaximizedWindow();
  ASSERT_NE(window, 0u) << session_->Log();
  const auto openedAt = Clock::now();
  const double allowed = 60 + rate * (seconds(openedAt - beforeAt) + 0.5);
  const auto cover = std::chrono::duration<double>(std::clamp(2.5 * allowed / rate, 6.0, 60.0));
  std::this_thread::sleep_for(cover);
  EXPECT_TRUE(session_->PanelArea().has_value()) << "the panel is up";
  session_->CloseWindow(window);
  const auto closedAt = Clock::now();
  // The background window shows its last frame at once (a compositor takes a moment to
  // repaint), before the program looks again.
  std::optional<int> uncovered;
  EXPECT_TRUE(Eventually([&] { return (uncovered = FrameOnScreen(*probe_, y)).has_value(); }, 2s));
  const auto uncoveredAt = Clock::now();
  ASSERT_TRUE(uncovered.has_value()) << "the screen shows " << Show(probe_->Pixel(kWidth / 2, y));
  const double playing = rate * seconds(uncoveredAt - beforeAt);
  ASSERT_GT(playing, 2 * allowed) << "covered too briefly to tell";
  ASSERT_LT(*before + playing, kVideoFrames) << "playing on, the video would have looped meanwhile";
  EXPECT_LE(*uncovered - *before, allowed + rate * seconds(uncoveredAt - closedAt))
      << "frames " << *before << " to " << *uncovered << " were drawn behind the window in "
      << seconds(uncoveredAt - beforeAt) << " s; playing on would have reached about " << *before + playing << "\n"
      << program->Log();

  // Uncovered, it plays on.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto now = FrameOnScreen(*probe_, y);
        return now && *now > *uncovered;
      },
      10s))
      << "the video stays paused once uncovered";
  EndProgram(*program);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopProgramTest, ::testing::ValuesIn(test::AllDesktops()), KindName);

// --pause keeps the video's frame on the screen, --resume plays on; a video chosen while
// paused shows its first frame and waits.
class PauseProgramTest : public DesktopProgramTest {};

TEST_P(PauseProgramTest, PauseKeepsTheFrameAndResumePlaysOn) {
  const fs::path video = InstallMedia("video", "numbered.avi");
  ASSERT_TRUE(WriteNumberedVideo(video, kVideoFrames));
  auto program = StartProgram();
  const int y = (panelBottom_ + kHeight) / 2;
  ASSERT_TRUE(Eventually([&] { return FrameOnScreen(*probe_, y).has_value(); }, 20s)) << program->Log();
  const auto request = [&](const char* option) {
    const auto result = test::RunProgram(home_.path(), server_->display(), {option});
    EXPECT_EQ(result.exitCode, 0) << option << ": " << result.err;
  };
  const auto advances = [&] {
    const auto from = FrameOnScreen(*probe_, y);
    std::this_thread::sleep_for(1500ms);
    const auto to = FrameOnScreen(*probe_, y);
    return from && to && *to != *from;
  };
  ASSERT_TRUE(advances()) << "the video does not play";
  request("--pause");
  std::this_thread::sleep_for(300ms);  // a frame under way may still land
  EXPECT_FALSE(advances()) << "paused, the frame changes";
  EXPECT_TRUE(FrameOnScreen(*probe_, y).has_value()) << "paused, the picture stays";
  request("--resume");
  EXPECT_TRUE(Eventually(advances, 10s)) << "resumed, the video stays still\n" << program->Log();

  // The same video chosen again while paused: its first frame, then nothing more.
  request("--pause");
  const auto again = test::RunProgram(home_.path(), server_->display(), {"--set", video.string()});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(Eventually([&] { return FrameOnScreen(*probe_, y).has_value(); }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(advances()) << "a video chosen while paused plays";
  EndProgram(*program);
}

INSTANTIATE_TEST_SUITE_P(Desktops, PauseProgramTest, ::testing::Values(Kind::OpenboxPanel), KindName);

// The numbers on the screen go up at the source's rate, while the kept file is being made and
// when it loops: the work of a frame is not added to its time.
class VideoSpeedTest : public DesktopProgramTest {};

TEST_P(VideoSpeedTest, AVideoPlaysAtTheSourcesSpeedInBothPasses) {
  constexpr int kFrames = 150;  // 5 s: the first pass, then the loop
  ASSERT_TRUE(WriteNumberedVideo(InstallMedia("video", "numbered.avi"), kFrames));
  auto program = StartProgram();
  const int y = (panelBottom_ + kHeight) / 2;
  ASSERT_TRUE(Eventually([&] { return FrameOnScreen(*probe_, y).has_value(); }, 20s)) << program->Log();

  // Frames advanced over `span`, sampled often enough to see every wrap of the loop.
  using Clock = std::chrono::steady_clock;
  const auto advance = [&](std::chrono::milliseconds span, std::optional<int>& last) {
    int frames = 0;
    const auto end = Clock::now() + span;
    std::optional<int> previous = FrameOnScreen(*probe_, y);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      const auto now = FrameOnScreen(*probe_, y);
      if (!now || !previous) continue;
      frames += ((*now - *previous) % kFrames + kFrames) % kFrames;
      previous = now;
    }
    last = previous;
    return frames;
  };
  // The first frames cost more (the encoder starts): a moment to settle, then measured.
  std::this_thread::sleep_for(1s);
  std::optional<int> last;
  const double first = advance(2500ms, last) / 2.5;
  ASSERT_TRUE(last.has_value());
  ASSERT_LT(*last, kFrames - 5) << "the first pass ended before it was measured";
  // Into the loop: past the end of the first pass, then measured again.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>((kFrames - *last) * 1000 / kVideoFps)) + 1s);
  const double loop = advance(4s, last) / 4.0;
  EXPECT_GE(first, 0.9 * kVideoFps) << "frames a second while the kept file is made";
  EXPECT_LE(first, 1.15 * kVideoFps);
  EXPECT_GE(loop, 0.9 * kVideoFps) << "frames a second in the loop";
  EXPECT_LE(loop, 1.15 * kVideoFps);
  EndProgram(*program);
}

INSTANTIATE_TEST_SUITE_P(Desktops, VideoSpeedTest, ::testing::Values(Kind::OpenboxPanel), KindName);

// ---- behind the icons of a desktop that paints its own background ----------------------------

struct IconsCase {
  Kind kind;
  DesktopSession::Icons icons;
};

std::string IconsCaseName(const ::testing::TestParamInfo<IconsCase>& info) {
  return std::string(DesktopSession::Name(info.param.kind)) + "_" + DesktopSession::Name(info.param.icons);
}

// A desktop as it starts: the window manager, the panel, and the icon manager with the user's
// own background (the fixtures' dark purple). Our picture is shown through the icon manager's
// setting; the user's comes back after --clear, after the program ends, and at the start after
// a kill.
class IconsDesktopProgramTest : public DesktopProgramFixture, public ::testing::WithParamInterface<IconsCase> {
 protected:
  void SetUp() override {
    const std::string missing = DesktopSession::MissingIconManager(GetParam().icons);
    QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
    StartDesktop(GetParam().kind);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(session_->StartIcons(GetParam().icons)) << session_->Log();
    session_->ShareSettingsStoreWith(home_.path() / "config");
    usersSetting_ = session_->IconManagerBackgroundSetting();
    ASSERT_EQ(usersSetting_.find('?'), std::string::npos) << usersSetting_;
  }
  bool UsersBackgroundIsBack() {
    return session_->IconManagerBackgroundSetting() == usersSetting_ &&
           Near(probe_->Pixel(kWidth / 2, (panelBottom_ + kHeight) / 2), kUsersColour);
  }
  static constexpr Bgr kUsersColour{96, 32, 128};
  std::string usersSetting_;
};

TEST_P(IconsDesktopProgramTest, APictureShowsBehindTheIconsAndTheUsersBackgroundComesBack) {
  cv::Mat picture(90, 160, CV_8UC3, cv::Scalar(160, 150, 20));
  const fs::path image = InstallMedia("image", "teal.png");
  ASSERT_TRUE(cv::imwrite(image.string(), picture));
  const Bgr teal{160, 150, 20};
  const int y = (panelBottom_ + kHeight) / 2;
  const auto showsOurs = [&] { return Near(probe_->Pixel(kWidth / 2, y), teal); };

  auto program = StartProgram();
  EXPECT_TRUE(Eventually(showsOurs, 20s)) << "the screen shows " << Show(probe_->Pixel(kWidth / 2, y)) << "\n"
                                          << program->Log();
  EXPECT_NE(session_->IconsWindow(), 0u) << "the icon manager's window is gone";
  const auto cleared = test::RunProgram(home_.path(), server_->display(), {"--clear"});
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_TRUE(Eventually([&] { return UsersBackgroundIsBack(); }, 15s)) << "after --clear: " << Show(probe_->Pixel(kWidth / 2, y));
  EndProgram(*program);

  // Ended while showing it: the user's background is back.
  SaveRunning(image);
  program = StartProgram();
  ASSERT_TRUE(Eventually(showsOurs, 20s)) << program->Log();
  EndProgram(*program);
  EXPECT_TRUE(Eventually([&] { return UsersBackgroundIsBack(); }, 10s)) << "after the end: " << Show(probe_->Pixel(kWidth / 2, y));

  // Killed while showing it: the next start puts the user's background back first.
  program = StartProgram();
  ASSERT_TRUE(Eventually(showsOurs, 20s)) << program->Log();
  program->Kill();
  program->WaitForExit();
  EXPECT_TRUE(showsOurs()) << "nothing puts it back but the next start";
  SaveRunning({});
  program = StartProgram();
  EXPECT_TRUE(Eventually([&] { return UsersBackgroundIsBack(); }, 15s)) << "at the next start: " << Show(probe_->Pixel(kWidth / 2, y))
                                                                       << "\n" << program->Log();
  EndProgram(*program);
}

// A video cannot move behind the icon manager's icons: its still frame is shown there instead.
TEST_P(IconsDesktopProgramTest, AVideoShowsAStillFrameBehindTheIcons) {
  ASSERT_TRUE(WriteNumberedVideo(InstallMedia("video", "numbered.avi"), kVideoFrames));
  auto program = StartProgram();
  const int y = (panelBottom_ + kHeight) / 2;
  std::optional<int> frame;
  ASSERT_TRUE(Eventually([&] { return (frame = FrameOnScreen(*probe_, y)).has_value(); }, 30s))
      << "no frame of the video on the screen, " << DescribeRow(*probe_, y) << "\n"
      << program->Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(FrameOnScreen(*probe_, y), frame) << "the frame behind the icons changes";
  EXPECT_NE(session_->IconsWindow(), 0u);
  EndProgram(*program);
  EXPECT_TRUE(Eventually([&] { return UsersBackgroundIsBack(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Desktops, IconsDesktopProgramTest,
                         ::testing::Values(IconsCase{Kind::Compositing, DesktopSession::Icons::Xfdesktop},
                                           IconsCase{Kind::OpenboxPanel, DesktopSession::Icons::Xfdesktop},
                                           IconsCase{Kind::OpenboxPanel, DesktopSession::Icons::PcmanfmQt},
                                           IconsCase{Kind::OpenboxPanel, DesktopSession::Icons::Caja}),
                         IconsCaseName);

}  // namespace
}  // namespace quor
