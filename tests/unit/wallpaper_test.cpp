/*
 * Drives a real Wallpaper through fakes for the window, media player, launcher, desktop and shell,
 * and checks what reaches them together with what lands in the settings, the statistics and the
 * greeting for runners. A choice goes through SetWallpaper to either the media player or the
 * launcher, and is saved as running once it is shown; if showing fails, the one before is put
 * back. Delayed work, such as looking after runners or rebuilding after a display change, is
 * posted to the fake shell and happens only when a test calls RunPosted. Settings live on disk and
 * outlast a Wallpaper, so a second instance can play the next start of the program.
 */
#include "wallpaper/wallpaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/tray_menu.h"
#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "net/network_manager.h"
#include "stats/stats_reporter.h"
#include "support/library_fixture.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/runner.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

// Holds the fakes and one Wallpaper that is not yet initialized. A test first prepares settings,
// packages or the behaviour of the desktop, then calls Start, and finally reads the recorded
// calls.
class WallpaperTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    stats_.Initialize("https://stats.test", "user-1");
    services_ = {.background = &background_,
                 .media = &media_,
                 .configurator = &configurator_,
                 .download = &download_,
                 .launcher = &launcher_,
                 .desktop = &desktop_,
                 .shell = &shell_,
                 .statistics = &stats_,
                 .subscriptions = &hub_,
                 .network = &network_};
    services_.runnerStartup = std::chrono::milliseconds(0);  // the fake runners say at once
  }
  // Kept out of SetUp because Initialize already restores the saved wallpaper and display mode:
  // whatever a test wants restored must be written before this call.
  void Start() { wallpaper_.Initialize(services_); }

  // Builds only the record and writes no file. Type stays at its default, which these tests rely
  // on to reach the launcher. Equal names give equal records, so a test can call it again to get
  // the expected path.
  WallpaperInfo Live(const std::string& name) {
    WallpaperInfo info;
    info.name = name;
    info.id = "id-" + name;
    info.path = root_.path() / (name + ".win");
    return info;
  }
  WallpaperInfo Image(const std::string& name) {
    WallpaperInfo info = Live(name);
    info.type = WallpaperType::Image;
    info.path = root_.path() / (name + ".png");
    return info;
  }
  // Lists the monitor argument of every launch so far, including runners that have since ended:
  // "span" stands for one runner over all monitors, "0", "1" and so on for one each.
  std::vector<std::string> Monitors() {
    std::vector<std::string> monitors;
    for (const auto& launch : launcher_.launches) monitors.push_back(launch.second);
    return monitors;
  }
  // Three squares of 100 by 100 side by side, so the virtual screen is 300 wide while the primary
  // stays 100. That makes spanning, mirroring and the main monitor give different results.
  static void ThreeMonitors(test::FakeBackground& background) {
    background.layout = {.monitors = {Rect{0, 0, 100, 100}, Rect{100, 0, 200, 100}, Rect{200, 0, 300, 100}},
                         .primaryWidth = 100,
                         .primaryHeight = 100,
                         .virtualScreen = Rect{0, 0, 300, 100}};
  }

  // The order matters: stats_ takes the address of https_, and wallpaper_ comes last so that it is
  // destroyed before the fakes it points to.
  test::FakeHttpsClient https_;
  StatsReporter stats_{&https_};
  test::FakeBackground background_;
  test::FakeMedia media_;
  test::FakeConfigurator configurator_;
  test::FakeDownload download_;
  test::FakeLauncher launcher_;
  test::FakeDesktop desktop_;
  test::FakeShell shell_;
  NetworkManager network_;
  SubscriptionHub hub_{[](const std::string&) {}};
  WallpaperServices services_;
  Wallpaper wallpaper_;
};

// Each call reports the event and stores the mode, but runners are touched only if a wallpaper
// shows and the mode really changes. Otherwise choosing the checked mode again would make the
// desktop flicker through a needless restart.
TEST_F(WallpaperTest, DisplayModeChangesRestartOnlyWhenTheModeDiffers) {
  Start();
  // No wallpaper: the mode is only stored.
  wallpaper_.SetDisplayMode(DisplayMode::Span);
  EXPECT_EQ(GetDisplayModeSetting(), "span");
  EXPECT_THAT(https_.EventNames(), ElementsAre("display-mode-changed"));
  EXPECT_EQ(https_.LastEvent()["data"]["display"], json::array({"mode", "span"}));
  EXPECT_TRUE(launcher_.launches.empty());

  ThreeMonitors(background_);
  wallpaper_.SetWallpaper(Live("Aurora"));
  EXPECT_THAT(Monitors(), ElementsAre("span"));

  // The same mode again: reported, nothing restarted.
  https_.Clear();
  wallpaper_.SetDisplayMode(DisplayMode::Span);
  EXPECT_THAT(https_.EventNames(), ElementsAre("display-mode-changed"));
  EXPECT_EQ(launcher_.launches.size(), 1u);

  // Mirror on three monitors: reported, the wallpaper set again, one runner per monitor.
  https_.Clear();
  wallpaper_.SetDisplayMode(DisplayMode::Mirror);
  EXPECT_THAT(https_.EventNames(), ElementsAre("display-mode-changed", "wallpaper-set"));
  EXPECT_THAT(Monitors(), ElementsAre("span", "0", "1", "2"));
  // Four launches but three alive: the spanning runner was ended before the mirrored ones took
  // over.
  EXPECT_EQ(*launcher_.alive, 3);
  EXPECT_EQ(GetDisplayModeSetting(), "mirror");

  wallpaper_.Stop();
  EXPECT_EQ(*launcher_.alive, 0) << "stopping ends all three";
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, fs::path());
}

// The greeting has to be replaced at every switch and on clearing, or a runner that connects later
// would receive the values of the wallpaper before it. An empty object counts as nothing stored
// and gives the greeting without a value.
TEST_F(WallpaperTest, ConnectedMessageFollowsTheStoredValues) {
  Start();
  const WallpaperInfo withValues = Live("WithValues");
  const WallpaperInfo withEmpty = Live("WithEmpty");
  ASSERT_TRUE(SetWallpaperConfig(withValues.path.string(), json{{"speed", 3}}));
  ASSERT_TRUE(SetWallpaperConfig(withEmpty.path.string(), json::object()));

  wallpaper_.SetWallpaper(withValues);
  EXPECT_EQ(network_.ConnectedMessage(), R"({"type":"connected","value":{"speed":3}})");
  EXPECT_TRUE(wallpaper_.HasConfig());
  EXPECT_EQ(configurator_.hides, 1);

  wallpaper_.SetWallpaper(withEmpty);
  // The text is compared character by character: the plain greeting has a space after the colon,
  // while the one with values is a compact dump.
  EXPECT_EQ(network_.ConnectedMessage(), "{\"type\": \"connected\"}");
  EXPECT_FALSE(wallpaper_.HasConfig());

  wallpaper_.SetWallpaper(withValues);
  wallpaper_.Clear();
  EXPECT_EQ(network_.ConnectedMessage(), "{\"type\": \"connected\"}");
  EXPECT_EQ(GetRunningWallpaperSetting(), "");
  EXPECT_EQ(background_.calls.back(), "hide");
  EXPECT_EQ(https_.EventNames().back(), "wallpaper-cleared");
  // The event names the wallpaper that was showing, so its id and title must be taken before
  // clearing empties the current record.
  EXPECT_EQ(https_.LastEvent()["data"]["wallpaper"], (json{{"id", "id-WithValues"}, {"title", "WithValues"}}));
}

// Only null, an empty object and an empty array count as no configuration. 0 and false are values
// in their own right, so a plain truth test would be wrong here.
TEST_F(WallpaperTest, HasConfigCountsOnlyNonEmptyValues) {
  Start();
  wallpaper_.SetWallpaper(Live("A"));
  for (const auto& [values, expected] : std::vector<std::pair<json, bool>>{
           {nullptr, false}, {json::object(), false}, {json::array(), false}, {json{{"a", 1}}, true},
           {json::array({1}), true}, {"text", true}, {0, true}, {false, true}}) {
    wallpaper_.StoreConfig(values);
    EXPECT_EQ(wallpaper_.HasConfig(), expected) << values;
  }
}

// An update is merged into the stored values key by key, also inside nested objects: changing
// colors.sky leaves colors.ground and speed alone. Runners are sent the whole merged result, not
// the change, and the stored copy and the greeting have to match it.
TEST_F(WallpaperTest, UpdateKeepsSiblingsAndBroadcastsEverything) {
  Start();
  const WallpaperInfo aurora = Live("Aurora");
  ASSERT_TRUE(SetWallpaperConfig(aurora.path.string(),
                                 json{{"colors", {{"sky", "#000"}, {"ground", "#111"}}}, {"speed", 1}}));
  wallpaper_.SetWallpaper(aurora);

  DebugLogCapture log;
  wallpaper_.UpdateConfig(json{{"colors", {{"sky", "#fff"}}}, {"list", {json::object()}}});
  // The empty object inside the new array is expected back as null, so list becomes [null].
  const json expected = {{"colors", {{"sky", "#fff"}, {"ground", "#111"}}}, {"speed", 1}, {"list", {nullptr}}};
  EXPECT_EQ(wallpaper_.ConfigValues(), expected);
  EXPECT_EQ(GetWallpaperConfig(aurora.path.string()), expected);
  EXPECT_EQ(network_.ConnectedMessage(), json({{"type", "connected"}, {"value", expected}}).dump());
  EXPECT_TRUE(log.Contains("NetworkManager::Broadcast 0 clients. Message: \"" +
                           json({{"type", "config_update"}, {"value", expected}}).dump() + "\"\n"));

  // An empty change changes nothing.
  wallpaper_.UpdateConfig(json::object());
  EXPECT_EQ(wallpaper_.ConfigValues(), expected);

  log.Clear();
  // Resetting sends a notice and reports an event, but does not write: values, settings and
  // greeting are left for the runner's side to follow up.
  wallpaper_.ResetConfig();
  EXPECT_TRUE(log.Contains("NetworkManager::Broadcast 0 clients. Message: \"{\"type\":\"config_reset\"}\"\n"));
  EXPECT_EQ(https_.EventNames().back(), "wallpaper-configured");
  EXPECT_EQ(wallpaper_.ConfigValues(), expected) << "a reset leaves the stored values";
}

// A package whose runner is not on disk must not take the desktop away while it is fetched:
// SetWallpaper asks for the download and returns with Moss still current, whether the request is
// accepted or refused.
TEST_F(WallpaperTest, PreviousWallpaperRunsWhileTheRunnerDownloads) {
  Start();
  wallpaper_.SetWallpaper(Image("Moss"));
  WallpaperInfo package = Live("Package");
  package.runnerVersion = "2.3.1";
  package.runnerDownloadUrl = "https://cdn.example.com/lw-runner";

  wallpaper_.SetWallpaper(package);
  ASSERT_EQ(download_.requests.size(), 1u);
  // The target folder is named after the runner version, so packages that ask for the same version
  // look for the same file.
  EXPECT_EQ(download_.requests[0].second, dataFolder_ / "Runners" / "2.3.1" / "lw-runner");
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  EXPECT_EQ(https_.EventNames().back(), "wallpaper-set");

  DebugLogCapture log;
  download_.accept = false;
  wallpaper_.SetWallpaper(package);
  EXPECT_THAT(log.Lines(), ElementsAre("Error starting download.\n"));
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");

  // Once the runner is on disk the package applies directly.
  fs::create_directories(download_.requests[0].second.parent_path());
  // The presence of the file at that path is what decides; its content is not a real program here.
  test::WriteFile(download_.requests[0].second, "runner");
  wallpaper_.SetWallpaper(package);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Package");
  // Two requests for three choices: the refused one was counted too, and the last choice found the
  // runner on disk and asked for nothing.
  EXPECT_EQ(download_.requests.size(), 2u);
}

TEST_F(WallpaperTest, ImagesGoToTheMediaPlayerAndStoppingTurnsTheWindowBlack) {
  Start();
  ThreeMonitors(background_);
  wallpaper_.SetDisplayMode(DisplayMode::Mirror);
  wallpaper_.SetWallpaper(Image("Moss"));
  EXPECT_THAT(media_.shown, ElementsAre(Image("Moss").path.string()));
  // Mirroring gives the player one area per monitor, so the single picture is handed over once and
  // drawn three times.
  EXPECT_EQ(media_.lastAreas.size(), 3u);
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().current);
  EXPECT_EQ(GetRunningWallpaperSetting(), Image("Moss").path.string());
  // Emptied so that the expectation below sees only the switch from image to runner: the window is
  // repainted first, then placed for the runner.
  background_.calls.clear();
  wallpaper_.SetWallpaper(Live("Aurora"));
  EXPECT_THAT(background_.calls, ElementsAre("invalidate", "position mirror"));
}

// Settings and package are written before Start, since restoring happens in Initialize. The
// setting holds just a path; the name Moss can only come from the package found for it.
TEST_F(WallpaperTest, InitializeRestoresTheSavedWallpaperAndMode) {
  const auto manifest = WritePackage("moss", test::MediaManifest("Moss", "image", "moss.png"));
  ASSERT_TRUE(UpdateSettings([&](json& s) {
    s["displayMode"] = "Mirror";  // not one of the three texts: reads as span
    s["runningWallpaper"] = (manifest.parent_path() / "moss.png").string();
  }));
  // Stands for a folder left behind by an earlier run; Initialize has to remove it.
  fs::create_directories(dataFolder_ / "Temp videos");
  Start();
  EXPECT_EQ(wallpaper_.GetDisplayMode(), DisplayMode::Span);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  EXPECT_THAT(desktop_.asked, ElementsAre("KKTessaryKK"));
  EXPECT_FALSE(fs::exists(dataFolder_ / "Temp videos"));
  // The window is placed for the saved mode before anything is drawn, so the restored wallpaper
  // appears in the right layout from the start.
  EXPECT_EQ(background_.calls.front(), "position span");
}

// A path that no longer exists is skipped without an error and without erasing the setting, so an
// absent file at one start does not lose the user's choice.
TEST_F(WallpaperTest, AStoredWallpaperThatIsGoneIsNotRestored) {
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["runningWallpaper"] = "/gone/away.win"; }));
  Start();
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, fs::path());
  EXPECT_EQ(GetRunningWallpaperSetting(), "/gone/away.win") << "the setting stays";
}

TEST_F(WallpaperTest, AWallpaperIsSavedAsRunningOnlyOnceShown) {
  Start();
  wallpaper_.SetWallpaper(Image("Moss"));
  ASSERT_EQ(GetRunningWallpaperSetting(), Image("Moss").path.string());
  // Throwing out of the player plays a program that dies in the middle of showing. If the setting
  // were written before showing, the broken picture would be tried again at the next start.
  media_.onShow = [](const WallpaperInfo&) { throw std::runtime_error("showing ended the program"); };
  EXPECT_ANY_THROW(wallpaper_.SetWallpaper(Image("Broken")));
  EXPECT_EQ(GetRunningWallpaperSetting(), Image("Moss").path.string());
}

// A missing or unreadable picture, a video that does not decode, a runner that does not
// start or ends at once: the user is told (naming the file), it is neither saved for the next
// start nor called active by the menu, and the wallpaper that showed before shows again.
TEST_F(WallpaperTest, AWallpaperNothingCanShowKeepsTheOneThatShowed) {
  Start();
  const WallpaperInfo moss = Image("Moss");
  WallpaperInfo video = Live("Clip");
  video.type = WallpaperType::Video;
  video.path = root_.path() / "clip.mp4";
  // The fake player refuses these two paths, which covers an unreadable picture and an undecodable
  // video without real files.
  media_.broken = {Image("Broken").path.string(), video.path.string()};

  // With nothing showing before, nothing shows after.
  wallpaper_.SetWallpaper(Image("Broken"));
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().path.empty());
  EXPECT_EQ(background_.calls.back(), "hide");
  EXPECT_EQ(GetRunningWallpaperSetting(), "");

  wallpaper_.SetWallpaper(moss);
  struct Case {
    WallpaperInfo info;
    bool runnerFails = false;
    bool runnerEndsAtOnce = false;
  };
  // The first two cases fail in the player. Aurora's runner cannot be launched at all, and the one
  // for Empty launches but has already ended when it is looked at, which needs its own check after
  // the launch.
  for (const Case& c : {Case{Image("Broken")}, Case{video}, Case{Live("Aurora"), true}, Case{Live("Empty"), false, true}}) {
    SCOPED_TRACE(c.info.name);
    // Both switches are set on every pass, so a failure chosen for one case does not leak into the
    // next.
    launcher_.fail = c.runnerFails;
    *launcher_.ended = c.runnerEndsAtOnce;
    media_.shown.clear();
    wallpaper_.SetWallpaper(c.info);
    EXPECT_EQ(wallpaper_.CurrentWallpaper().path, moss.path) << "shown again";
    EXPECT_THAT(media_.shown.back(), moss.path.string());
    EXPECT_EQ(GetRunningWallpaperSetting(), moss.path.string());
    EXPECT_EQ(BuildTrayMenu(ReadTrayMenuState(wallpaper_, false)).items.front().label, "Active wallpaper: Moss");
  }
  EXPECT_EQ(wallpaper_.RunnerCount(), 0u);
  EXPECT_EQ(*launcher_.alive, 0) << "the runner that ended was collected";
  const std::string couldNotStart =
      "Tarvane Quor Live Wallpaper: Couldn't start the wallpaper. Try reinstalling the wallpaper or choose another "
      "wallpaper.\n\n";
  // Two messages for the whole loop: the failures of the player do not go through this shell, only
  // those of the runners do.
  EXPECT_THAT(shell_.Messages(), ElementsAre(couldNotStart + Live("Aurora").path.string(),
                                             couldNotStart + Live("Empty").path.string()));

  // When the one before cannot be shown again either, nothing shows.
  *launcher_.ended = false;
  wallpaper_.SetWallpaper(Live("Aurora"));
  // Set after Aurora is up, so that both the new choice and the attempt to bring Aurora back fail.
  // The saved setting still names Aurora, the last wallpaper that was really shown.
  launcher_.fail = true;  // Aurora's runner too
  wallpaper_.SetWallpaper(Live("Other"));
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().path.empty());
  EXPECT_EQ(background_.calls.back(), "hide");
  EXPECT_EQ(GetRunningWallpaperSetting(), Live("Aurora").path.string());
}

// Where runners' windows cannot go behind the desktop (Wayland), only our own runner is
// started, one per monitor, each told by its environment where to draw; any other runner is
// refused: the one before stays, and the user is told once a run.
TEST_F(WallpaperTest, WhereRunnersWindowsCannotBeHostedOnlyOurOwnRunnerIsStarted) {
  const fs::path ours = DefaultRunnerPath();
  struct Case {
    const char* name;
    std::string runnerPathSetting;
    bool started;
  };
  // An empty setting means the default runner. The second path has an extra "." folder in it, so a
  // plain comparison of the text would take our own runner for a foreign one.
  const Case cases[] = {
      {"the default runner", "", true},
      {"ours under another spelling", (ours.parent_path() / "." / ours.filename()).string(), true},
      {"another runner", (root_.path() / "x11-runner").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeDesktop desktop;
    desktop.hostsRunners = false;
    test::FakeLauncher launcher;
    test::FakeShell shell;
    // A copy of the services with a new desktop, launcher and shell for each pass, so launches and
    // messages are counted from zero. The background and the settings file are shared, which is
    // why the settings are written anew each time.
    WallpaperServices services = services_;
    services.desktop = &desktop;
    services.launcher = &launcher;
    services.shell = &shell;
    ThreeMonitors(background_);
    ASSERT_TRUE(UpdateSettings([&](json& settings) {
      settings["runnerPath"] = c.runnerPathSetting;
      settings["displayMode"] = "mirror";
    }));
    Wallpaper wallpaper;
    wallpaper.Initialize(services);
    const WallpaperInfo moss = Image("Moss");
    // Moss goes first so that a refusal has something to keep. Aurora is then chosen twice: where
    // it is started that makes two rounds of three runners, six environments in all, and where it
    // is refused the message must still come only once.
    wallpaper.SetWallpaper(moss);
    wallpaper.SetWallpaper(Live("Aurora"));
    wallpaper.SetWallpaper(Live("Aurora"));
    if (c.started) {
      EXPECT_EQ(wallpaper.CurrentWallpaper().name, "Aurora");
      EXPECT_THAT(launcher.environments,
                  ElementsAre(ElementsAre("OUTPUT=0"), ElementsAre("OUTPUT=1"), ElementsAre("OUTPUT=2"),
                              ElementsAre("OUTPUT=0"), ElementsAre("OUTPUT=1"), ElementsAre("OUTPUT=2")));
      EXPECT_THAT(shell.Messages(), ::testing::IsEmpty());
      EXPECT_EQ(background_.calls.back(), "hide") << "our surfaces leave the place to the runners'";
    } else {
      EXPECT_TRUE(launcher.launches.empty());
      EXPECT_EQ(wallpaper.CurrentWallpaper().path, moss.path);
      EXPECT_EQ(GetRunningWallpaperSetting(), moss.path.string());
      ASSERT_EQ(shell.Messages().size(), 1u);
      EXPECT_THAT(shell.Messages().front(), ::testing::HasSubstr("Wayland"));
    }
    wallpaper.Stop();
  }
}

// There no window tells that a runner has drawn: one started while paused is stopped once it
// has lasted the start-up time and then the time for a first picture.
TEST_F(WallpaperTest, AWindowlessRunnerStartedWhilePausedIsStoppedAfterItsFirstPictureTime) {
  // Set before Start, as are the other traits of the desktop in these tests, so that Wallpaper
  // sees them from the beginning.
  desktop_.hostsRunners = false;
  Start();
  wallpaper_.SetPaused(PauseCause::User, true);
  wallpaper_.SetWallpaper(Live("Aurora"));
  ASSERT_EQ(wallpaper_.RunnerCount(), 1u);
  shell_.RunPosted();
  EXPECT_FALSE(*launcher_.suspended) << "not yet: it may not have drawn";
  // A real wait, as Wallpaper reads the clock itself; it has to be longer than the time allowed
  // for a first picture. The start-up time adds nothing, because the fixture sets it to zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  shell_.RunPosted();
  EXPECT_TRUE(*launcher_.suspended);
}

// Where only a still picture can be handed to the desktop (GNOME on Wayland), a video still
// shows (its first frame), a live wallpaper does not, and the user is told why once a run.
TEST_F(WallpaperTest, AVideoWhereNothingMovesShowsAndTheUserIsToldOnce) {
  desktop_.showsMotion = false;
  Start();
  WallpaperInfo video = Image("Clip");
  video.type = WallpaperType::Video;
  video.path = root_.path() / "clip.mp4";
  // Video, image, video: the second video must not bring a second message, even though another
  // wallpaper showed in between.
  wallpaper_.SetWallpaper(video);
  wallpaper_.SetWallpaper(Image("Moss"));
  wallpaper_.SetWallpaper(video);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, video.path);
  EXPECT_EQ(media_.shown.back(), video.path.string());
  // A live wallpaper is not started: the video stays.
  wallpaper_.SetWallpaper(Live("Aurora"));
  EXPECT_TRUE(launcher_.launches.empty());
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, video.path);
  // Still one message after the live wallpaper was refused as well. Its text covers both cases, so
  // the reason given for the video also serves for Aurora.
  ASSERT_EQ(shell_.Messages().size(), 1u);
  EXPECT_THAT(shell_.Messages().front(), ::testing::HasSubstr("still frame, and live wallpapers cannot be shown"));
}

// A runner that ends by itself is collected and started again; the third end within a
// minute stops the wallpaper until the user chooses it again, and the user hears why.
TEST_F(WallpaperTest, ARunnerThatEndsByItselfIsStartedAgainUntilItEndsThreeTimesInAMinute) {
  Start();
  wallpaper_.SetWallpaper(Live("Aurora"));
  ASSERT_EQ(wallpaper_.RunnerCount(), 1u);
  // RunPosted returns the delays of what it ran. The single interval shows that launching posted
  // one check, and the check posts the next for as long as a runner is there.
  EXPECT_THAT(shell_.RunPosted(), ElementsAre(services_.runnerCheckInterval));
  EXPECT_EQ(wallpaper_.RunnerCount(), 1u) << "still running: looked at again later";

  DebugLogCapture log;
  // Without this the replacement would count as ended the moment it is launched, and the number of
  // ends would run ahead of the loop.
  launcher_.onLaunch = [&] { *launcher_.ended = false; };  // the new one runs
  // Starting from one launch, the first end gives two and the second gives three. The third end
  // within the minute uses up the allowance, so the count stays at three.
  for (int end = 1; end <= 2; ++end) {
    *launcher_.ended = true;
    shell_.RunPosted();
    EXPECT_TRUE(log.Contains("The runner process 4242 ended\n"));
    EXPECT_EQ(launcher_.launches.size(), 1u + end) << "started again";
    EXPECT_EQ(*launcher_.alive, 1);
  }
  *launcher_.ended = true;
  shell_.RunPosted();
  EXPECT_EQ(launcher_.launches.size(), 3u) << "not started a fourth time";
  EXPECT_EQ(wallpaper_.RunnerCount(), 0u);
  EXPECT_EQ(*launcher_.alive, 0);
  // Once the wallpaper is given up no check is left posted; otherwise the timer would go on with
  // no runner to look at.
  EXPECT_TRUE(shell_.RunPosted().empty()) << "nothing left to look at";
  EXPECT_THAT(shell_.Messages(), ElementsAre(::testing::HasSubstr(
                                     "Aurora was stopped: its runner ended by itself three times within a minute")));
  EXPECT_TRUE(log.Contains("Not starting Aurora again: its runner ended by itself three times within a minute\n"));

  // Chosen again, it runs.
  wallpaper_.SetWallpaper(Live("Aurora"));
  EXPECT_EQ(wallpaper_.RunnerCount(), 1u);
}

// A runner over the memory limit is ended and started again once; over it again, the
// wallpaper stops and the user hears why.
TEST_F(WallpaperTest, ARunnerOverTheMemoryLimitIsStartedAgainOnceThenStopped) {
  ASSERT_TRUE(UpdateSettings([](json& settings) { settings["runnerMemoryLimitMB"] = 100; }));
  Start();
  wallpaper_.SetWallpaper(Live("Aurora"));
  ASSERT_NE(launcher_.last, nullptr);
  // The limit is 100 MB, and the readings are in bytes: 50 shifted left by 20 is 50 MB and passes,
  // 150 MB does not. The check happens in the posted task, so a new reading has no effect before
  // RunPosted.
  launcher_.last->memory = 50ull << 20;
  shell_.RunPosted();
  EXPECT_EQ(launcher_.launches.size(), 1u) << "under the limit";
  launcher_.last->memory = 150ull << 20;
  shell_.RunPosted();
  EXPECT_EQ(launcher_.launches.size(), 2u) << "ended and started again";
  EXPECT_EQ(*launcher_.alive, 1);
  EXPECT_TRUE(shell_.Messages().empty());
  // Set again for the runner that replaced the first one. Going over a second time ends it for
  // good, and the message quotes both the reading and the limit.
  launcher_.last->memory = 150ull << 20;
  shell_.RunPosted();
  EXPECT_EQ(launcher_.launches.size(), 2u);
  EXPECT_EQ(*launcher_.alive, 0);
  EXPECT_THAT(shell_.Messages(), ElementsAre(::testing::HasSubstr(
                                     "Aurora was stopped: its runner used more memory than allowed (150 MB; the limit is 100 MB)")));
}

// A quarter of the 16 GB machine is 4 GB, and that is the fallback for everything that is not a
// usable positive number: zero, a negative, text, a number too large to hold, or settings that are
// not an object. 1e300 has to be caught before it is turned into an integer, since that conversion
// would be undefined.
TEST(RunnerWatchdogTest, TheLimitComesFromTheSettingsOrIsAQuarterOfTheMachine) {
  constexpr std::uint64_t kMachine = 16ull << 30;
  struct Case {
    json settings;
    std::uint64_t limit;
  };
  for (const Case& c : {Case{json::object(), kMachine / 4}, Case{{{"runnerMemoryLimitMB", 512}}, 512ull << 20},
                        Case{{{"runnerMemoryLimitMB", 0}}, kMachine / 4}, Case{{{"runnerMemoryLimitMB", -5}}, kMachine / 4},
                        Case{{{"runnerMemoryLimitMB", "512"}}, kMachine / 4}, Case{{{"runnerMemoryLimitMB", 1e300}}, kMachine / 4},
                        Case{json::array(), kMachine / 4}}) {
    SCOPED_TRACE(c.settings.dump());
    EXPECT_EQ(RunnerMemoryLimit(c.settings, kMachine), c.limit);
  }
  EXPECT_EQ(RunnerMemoryLimit(json::object(), 0), 0u) << "unknown machine: no limit";

  // Ends older than a minute are forgotten.
  RunnerWatchdog watchdog;
  // The times are passed in, so a minute can go by without waiting. At 61 seconds the end at 0 is
  // forgotten and two remain, 30 and 61. At 62 there are three within 32 seconds, so the verdict
  // is to give up.
  const auto t = RunnerWatchdog::Clock::now();
  EXPECT_EQ(watchdog.Ended(t), RunnerWatchdog::Verdict::Restart);
  EXPECT_EQ(watchdog.Ended(t + std::chrono::seconds(30)), RunnerWatchdog::Verdict::Restart);
  EXPECT_EQ(watchdog.Ended(t + std::chrono::seconds(61)), RunnerWatchdog::Verdict::Restart);
  EXPECT_EQ(watchdog.Ended(t + std::chrono::seconds(62)), RunnerWatchdog::Verdict::GiveUp);
}

// A runner started while paused is stopped only once its window is in ours and it has had
// time for a first picture: stopped earlier, a slow runner would leave the desktop black.
TEST_F(WallpaperTest, ARunnerStartedWhilePausedIsStoppedOnceItHasDrawn) {
  Start();
  wallpaper_.SetPaused(PauseCause::User, true);
  wallpaper_.SetWallpaper(Live("Aurora"));
  shell_.RunPosted();
  EXPECT_FALSE(*launcher_.suspended) << "no window yet";
  // The process number matches the one the fake launcher gives its runners, which is how the
  // window is recognized as belonging to ours.
  desktop_.windows = {{.window = 7, .process = 4242, .startedHere = true}};
  shell_.RunPosted();
  EXPECT_FALSE(*launcher_.suspended) << "its window has just come";
  // The wait begins when the window is first seen, not at launch, so the pass just above had to
  // come before the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  shell_.RunPosted();
  EXPECT_TRUE(*launcher_.suspended);
  wallpaper_.SetPaused(PauseCause::User, false);
  EXPECT_FALSE(*launcher_.suspended);
  // A runner up and drawn is stopped at once.
  wallpaper_.SetPaused(PauseCause::User, true);
  // No posted task is run in between: for a runner that has drawn, pausing acts within the call
  // itself.
  EXPECT_TRUE(*launcher_.suspended);
}

TEST_F(WallpaperTest, OnlyTheLatestChoiceIsShownAndNothingAfterStop) {
  Start();
  // NoteChoice hands out a ticket for work that finishes later, such as a download. SetWallpaper
  // and Clear count as choices too, so they make an older ticket stale, and SetWallpaperIfLatest
  // then returns false and changes nothing.
  const std::uint64_t early = wallpaper_.NoteChoice();
  wallpaper_.SetWallpaper(Image("Moss"));  // chosen after it
  EXPECT_FALSE(wallpaper_.SetWallpaperIfLatest(Image("Sea"), early));
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  const std::uint64_t late = wallpaper_.NoteChoice();
  EXPECT_TRUE(wallpaper_.IsLatestChoice(late));
  EXPECT_TRUE(wallpaper_.SetWallpaperIfLatest(Image("Sea"), late));
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Sea");
  wallpaper_.Clear();
  EXPECT_FALSE(wallpaper_.IsLatestChoice(late)) << "clearing is a choice too";

  // Stop is final for this object. Both ways in are tried, since a late result may arrive through
  // either of them while the program is closing.
  wallpaper_.Stop();
  wallpaper_.SetWallpaper(Image("Moss"));
  wallpaper_.ApplyWallpaper(Image("Moss"));
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().path.empty()) << "nothing is shown after Stop";
}

TEST_F(WallpaperTest, ARestoreThatEndedTheProgramIsNotTriedAgainByItself) {
  const auto manifest = WritePackage("moss", test::MediaManifest("Moss", "image", "moss.png"));
  const std::string moss = (manifest.parent_path() / "moss.png").string();
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["runningWallpaper"] = moss; }));

  // The program ends while it restores the wallpaper.
  media_.onShow = [](const WallpaperInfo&) { throw std::runtime_error("showing ended the program"); };
  // The exception leaves Initialize halfway, so whatever it noted on disk before showing stays
  // there, as it would after a real crash. The next instance reads that note and skips the
  // restore.
  EXPECT_ANY_THROW(Start());
  media_.onShow = nullptr;

  {
    DebugLogCapture log;
    // A fresh instance on the same data folder plays the next start of the program, and the block
    // ends it before the third one begins.
    Wallpaper next;
    next.Initialize(services_);
    EXPECT_EQ(next.CurrentWallpaper().path, fs::path()) << "not restored again";
    EXPECT_TRUE(log.Contains("Not restoring the wallpaper " + moss +
                             ": the program ended while restoring it last time.\n"));
    EXPECT_EQ(GetRunningWallpaperSetting(), moss) << "the setting stays";
    // Chosen again and shown, it is restored at the next start as usual.
    next.ScanPackages();
    next.SetWallpaper(next.Library().at(0));
  }
  Wallpaper third;
  third.Initialize(services_);
  EXPECT_EQ(third.CurrentWallpaper().name, "Moss");
}

// Storing replaces the values, saves them under the path of the current wallpaper and renews the
// greeting. The dump sorts its keys, so "a" comes out before "b" although it was given second, and
// the accented letter is written as it is, without an escape.
TEST_F(WallpaperTest, StoreConfigSavesUnderTheCurrentWallpaperAndLogs) {
  Start();
  wallpaper_.SetWallpaper(Live("Aurora"));
  const std::string before = network_.ConnectedMessage();
  DebugLogCapture log;
  wallpaper_.StoreConfig(json{{"b", 2}, {"a", "é"}});
  EXPECT_THAT(log.Lines(), ElementsAre("new config:\n{\"a\":\"é\",\"b\":2}\n"));
  EXPECT_EQ(GetWallpaperConfig(Live("Aurora").path.string()), (json{{"a", "é"}, {"b", 2}}));
  EXPECT_NE(network_.ConnectedMessage(), before);
  EXPECT_EQ(network_.ConnectedMessage(), R"({"type":"connected","value":{"a":"é","b":2}})")
      << "a runner that reconnects is greeted with what is stored now";
}

// Without a current wallpaper there is no path to store under. Both calls must leave the settings
// untouched; otherwise the values would end up under an empty path, where no wallpaper would find
// them.
TEST_F(WallpaperTest, ConfigWhileNothingRunsIsStoredNowhere) {
  Start();
  wallpaper_.StoreConfig(json{{"a", 1}});
  wallpaper_.UpdateConfig(json{{"b", 2}});
  EXPECT_TRUE(GetWallpaperConfig("").is_null());
  EXPECT_FALSE(LoadSettings().contains("configs"));
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST_F(WallpaperTest, DisplayChangeRebuildsOnceAfterAPauseWhileAWallpaperShows) {
  Start();
  // Start registers this callback with the desktop. It is asserted first because calling an empty
  // function would throw.
  ASSERT_TRUE(desktop_.displayChanged);
  desktop_.displayChanged();  // nothing applied: nothing to do
  EXPECT_TRUE(shell_.RunPosted().empty());

  wallpaper_.SetWallpaper(Image("Moss"));
  background_.calls.clear();
  desktop_.displayChanged();
  desktop_.displayChanged();  // a burst of notices gives one rebuild
  const auto delays = shell_.RunPosted();
  // One delay for two notices: the second must not post another rebuild while the first is
  // waiting.
  EXPECT_THAT(delays, ElementsAre(std::chrono::milliseconds(3000)));
  // The window is made anew before it is repainted and placed; the picture follows, because the
  // new window starts without one.
  EXPECT_THAT(background_.calls, ElementsAre("recreate", "invalidate", "position main"));
  // Once for the choice and once for the rebuild.
  EXPECT_EQ(media_.shown.size(), 2u) << "shown again on the new window";
}

}  // namespace
}  // namespace quor
