// Our runner, lw-runner, with the samples: driven by the real program under private X
// servers, and by the real controller, server and hub in this process where the
// configurator's paths (edit, reset, clear) have no outside door.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "net/network_manager.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "support/command_process.h"
#include "support/desktop_probe.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/foreign_user.h"
#include "support/frame_client.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/settings_fixture.h"
#include "support/x_server.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/background_window.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DesktopProbe;
using test::Eventually;
using Bgr = std::array<std::uint8_t, 3>;

constexpr std::uint16_t kPort = 38183;
constexpr const char* kRunnerClass = "KKTessaryKK";

// A runner of the older kind (its own top-level window, magenta over 1280 x 720), started
// through a launcher script as "runnerPath".
fs::path OlderRunnerScript(const fs::path& home) {
  const fs::path script = home / "older-runner";
  test::WriteFile(script, "#!/bin/sh\nexec /usr/bin/python3 " +
                              (fs::path(QUOR_TEST_FIXTURES) / "placement" / "older_runner.py").string() +
                              " 0 0 1280 720 0xFF00FF\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Waits until exactly one runner window is shown, as a child of the background window.
bool AdoptedIntoTheBackgroundWindow(DesktopProbe& probe, std::vector<test::ProbedWindow>& found) {
  return Eventually(
      [&] {
        found = probe.WindowsOfClass(kRunnerClass);
        return found.size() == 1 && found.front().parent == probe.BackgroundWindow() && found.front().viewable;
      },
      20s);
}
constexpr const char* kBackgroundClass = "QuorLWBackgroundClass";

const fs::path kPackages = fs::path(QUOR_SAMPLES_DIR) / "packages";
const fs::path kSpectrum = kPackages / "spectrum" / "1.0.0" / "game" / "spectrum.win";
const fs::path kDusk = kPackages / "dusk" / "1.0.0" / "dusk.png";

json ReadJson(const fs::path& path) { return json::parse(test::ReadFile(path)); }

// A configuration colour (0xAABBGGRR, any number) as the screen shows it.
Bgr ScreenColour(const json& value) {
  const auto bits = static_cast<std::uint32_t>(value.get<std::int64_t>());
  return {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

std::int32_t ConfigColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return static_cast<std::int32_t>(0xFF000000u | (blue << 16) | (green << 8) | red);
}

// A corner the scenes leave to the plain background.
Bgr BackgroundOf(DesktopProbe& probe, const test::ProbedWindow& window) {
  return probe.Pixel(window.x + window.width - 4, window.y + 4);
}

// ---- the runner on its own ----------------------------------------------------------

// Runs lw-runner with `arguments`, no display, and returns its exit code and error output.
std::pair<int, std::string> RunRunner(const std::vector<std::string>& arguments, const fs::path& log) {
  std::vector<std::string> argv{QUOR_LW_RUNNER_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return {-1, "spawn failed"};
  int status = 0;
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {-1, "did not end"};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadFile(log)};
}

TEST(LwRunnerArgumentsTest, AnythingButTheHostsCommandLineOrAGoodGameFileIsRefusedWithAReason) {
  test::TempDir folder;
  const fs::path log = folder.path() / "stderr.txt";
  const auto write = [&](const char* name, const std::string& text) {
    test::WriteFile(folder.path() / name, text);
    return (folder.path() / name).string();
  };
  const std::string notJson = write("broken.win", "{\"format\": ");
  const std::string wrongScene = write("scene.win", R"({"format":"lw-runner-game/1","scene":"fire","definition":[],"defaults":{}})");
  const std::string badBinding = write(
      "binding.win", R"({"format":"lw-runner-game/1","scene":"meters","definition":[],"defaults":{},"bindings":{"bars":"/b"}})");
  const std::string noDefaults = write("defaults.win", R"({"format":"lw-runner-game/1","scene":"meters","definition":[]})");
  const std::string spectrum = kSpectrum.string();

  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{}, 2, "expected 5 arguments"},
      {{"-wallpaper", "-game", spectrum, "-monitor"}, 2, "expected 5 arguments"},
      {{"-wallpaper", "-game", spectrum, "-monitor", "main", "extra"}, 2, "expected 5 arguments"},
      {{"-game", spectrum, "-wallpaper", "-monitor", "main"}, 2, "must be '-wallpaper'"},
      {{"-wallpaper", "-game", spectrum, "-monitor", "left"}, 2, "main, span or a monitor index"},
      {{"-wallpaper", "-game", spectrum, "-monitor", "-1"}, 2, "main, span or a monitor index"},
      {{"-wallpaper", "-game", spectrum, "-monitor", "1x"}, 2, "main, span or a monitor index"},
      {{"-wallpaper", "-game", (folder.path() / "missing.win").string(), "-monitor", "main"}, 1, "cannot read"},
      {{"-wallpaper", "-game", notJson, "-monitor", "main"}, 1, "not JSON"},
      {{"-wallpaper", "-game", wrongScene, "-monitor", "main"}, 1, "\"scene\" must be"},
      {{"-wallpaper", "-game", badBinding, "-monitor", "main"}, 1, "does not use"},
      {{"-wallpaper", "-game", noDefaults, "-monitor", "main"}, 1, "\"defaults\" must be"},
      // A good command line and game file, but no display to draw on.
      {{"-wallpaper", "-game", spectrum, "-monitor", "0"}, 1, "cannot open the X display"},
  };
  for (const auto& c : cases) {
    const auto [code, says] = RunRunner(c.arguments, log);
    EXPECT_EQ(code, c.code) << ::testing::PrintToString(c.arguments) << ": " << says;
    EXPECT_THAT(says, ::testing::HasSubstr(c.says)) << ::testing::PrintToString(c.arguments);
  }
}

// The runner's window without the program: its own top-level window while there is no
// background window, a child of the background window once there is one, gone with it, and
// back in the next one.
TEST(LwRunnerWindowTest, TheWindowMovesIntoTheBackgroundWindowAndComesBackInTheNextOne) {
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  DesktopProbe probe(server.display());
  const auto runner = platform::StartProcess(QUOR_LW_RUNNER_PATH,
                                             {"-wallpaper", "-game", kSpectrum.string(), "-monitor", "main"});
  ASSERT_TRUE(runner);
  std::vector<test::ProbedWindow> drawn;
  const auto drawnIn = [&](xcb_window_t parent) {
    return Eventually([&] {
      drawn = probe.DrawnRunners();
      return drawn.size() == 1 && drawn.front().parent == parent;
    });
  };
  EXPECT_TRUE(drawnIn(probe.Windows().empty() ? 0 : probe.Windows().front().parent)) << "on the desktop";

  auto background = std::make_unique<BackgroundWindow>(*desktop);
  background->Create();
  background->Position(DisplayMode::Main);
  const xcb_window_t first = probe.BackgroundWindow();
  EXPECT_TRUE(drawnIn(first)) << "moved into the background window";
  background->Destroy();
  EXPECT_TRUE(Eventually([&] { return probe.WindowsOfClass(kRunnerClass).empty(); })) << "gone with it";
  EXPECT_TRUE(runner->IsRunning());

  background->Create();
  background->Position(DisplayMode::Main);
  const xcb_window_t second = probe.BackgroundWindow();
  ASSERT_NE(second, first);
  EXPECT_TRUE(drawnIn(second)) << "back in the next one";
  EXPECT_EQ((std::array{drawn.front().x, drawn.front().y, drawn.front().width, drawn.front().height}),
            (std::array{0, 0, 1280, 720}));
  runner->Terminate(500ms);
  background->Destroy();
}

// ---- the real program -----------------------------------------------------------------

class LwRunnerProgramTest : public ::testing::Test {
 protected:
  void StartServer(test::XServer::Kind kind) {
    server_ = std::make_unique<test::XServer>(kind, "1280x720x24");
    ASSERT_TRUE(server_->running());
    // The program's port is fixed; another program of an earlier test may still hold it.
    ASSERT_TRUE(test::WaitForFreePort(kPort, 60s)) << "port " << kPort << " stays taken";
  }
  void SetUp() override { StartServer(test::XServer::Kind::Xvfb); }

  // The samples as the library and the spectrum sample as the wallpaper to restore.
  void WriteSettings(const json& more = json::object()) {
    json settings = {{"startedBefore", true},
                     {"wallpaperPath", kPackages.string()},
                     {"runningWallpaper", kSpectrum.string()}};
    settings.update(more);
    fs::create_directories(test::ProgramSettingsPath(home_.path()).parent_path());
    test::WriteFile(test::ProgramSettingsPath(home_.path()), settings.dump());
  }

  // Before a kill that stands for a crash while the wallpaper shows: the restore is over
  // (its marker gone). A kill during the restore would rightly keep the next start from
  // restoring the same wallpaper again.
  void WaitUntilRestored(const test::ProgramProcess& program) {
    const fs::path marker = test::ProgramSettingsPath(home_.path()).parent_path() / "Restoring wallpaper";
    ASSERT_TRUE(Eventually([&] { return !fs::exists(marker); }, 10s)) << program.Log();
  }

  std::vector<test::ProbedWindow> WaitForRunners(DesktopProbe& probe, std::size_t count,
                                                 const test::ProgramProcess& program) {
    std::vector<test::ProbedWindow> runners;
    EXPECT_TRUE(Eventually(
        [&] {
          runners = probe.DrawnRunners();
          return runners.size() == count;
        },
        20s))
        << runners.size() << " runner windows; program log:\n"
        << program.Log();
    return runners;
  }

  test::TempDir home_;
  std::unique_ptr<test::XServer> server_;
};

TEST_F(LwRunnerProgramTest, TheProgramRunsTheLiveSampleBehindOtherWindowsAndEndsItWhenReplacedOrQuit) {
  WriteSettings();
  test::ProgramProcess program(home_.path(), server_->display());
  DesktopProbe probe(server_->display());
  ASSERT_TRUE(probe.connected());
  auto runners = WaitForRunners(probe, 1, program);
  ASSERT_EQ(runners.size(), 1u);
  const test::ProbedWindow runner = runners.front();

  // The default runner beside the program, with the host's command line.
  const fs::path besideProgram = fs::path(QUOR_PROGRAM_PATH).parent_path() / "lw-runner";
  EXPECT_THAT(test::CommandLineOf(runner.pid),
              ::testing::ElementsAre(besideProgram.string(), "-wallpaper", "-game", kSpectrum.string(), "-monitor",
                                     "main"));
  EXPECT_EQ(runner.instance, "lw-runner");
  EXPECT_EQ((std::array{runner.x, runner.y, runner.width, runner.height}), (std::array{0, 0, 1280, 720}));

  // A child of the program's black background window, which stays at the bottom: no
  // window manager can stack it below that window.
  auto windows = probe.Windows();
  const int background = test::IndexOfClass(windows, kBackgroundClass);
  ASSERT_GE(background, 0);
  EXPECT_EQ(runner.parent, windows[static_cast<std::size_t>(background)].client);
  EXPECT_EQ(background, 0) << "the background window is the bottom window";

  const Bgr defaultBackground = ScreenColour(ReadJson(kSpectrum)["defaults"]["background"]);
  EXPECT_TRUE(Eventually([&] { return BackgroundOf(probe, runner) == defaultBackground; }));

  // An application window opened later stays in front, also after the runner looked again.
  const xcb_window_t application = probe.OrdinaryWindow(100, 100, 300, 200);
  std::this_thread::sleep_for(500ms);
  windows = probe.Windows();
  EXPECT_LT(test::IndexOfClass(windows, kBackgroundClass), test::IndexOfWindow(windows, application));
  EXPECT_EQ(probe.Pixel(200, 200), (Bgr{255, 255, 255}));

  // Another wallpaper chosen by a running wallpaper ends the runner.
  test::FrameClient client(kPort);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.ReadFrameContaining("connected"));
  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", kDusk.string()}}.dump());
  ASSERT_TRUE(client.ReadFrameContaining("running_wallpaper", 10s));
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(runner.pid); })) << program.Log();
  EXPECT_TRUE(Eventually([&] { return test::IndexOfClass(probe.Windows(), kRunnerClass) < 0; }));

  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", kSpectrum.string()}}.dump());
  runners = WaitForRunners(probe, 1, program);
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_NE(runners.front().pid, runner.pid);

  // Quitting ends the runner with the program.
  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(runners.front().pid); }));
}

// Paused, the runner's process is stopped (no processor time, its picture stays); resumed,
// it goes on. A wallpaper chosen meanwhile starts paused. A fullscreen application and the
// screen saver pause it.
TEST_F(LwRunnerProgramTest, PauseStopsTheRunnerAndResumeLetsItGoOn) {
  WriteSettings();
  test::ProgramProcess program(home_.path(), server_->display());
  DesktopProbe probe(server_->display());
  ASSERT_TRUE(probe.connected());
  auto runners = WaitForRunners(probe, 1, program);
  ASSERT_EQ(runners.size(), 1u);
  const pid_t runner = runners.front().pid;
  const auto request = [&](const char* option) {
    const auto result = test::RunProgram(home_.path(), server_->display(), {option});
    EXPECT_EQ(result.exitCode, 0) << option << ": " << result.err;
  };
  request("--pause");
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runner) == 'T'; })) << program.Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(BackgroundOf(probe, runners.front()), ScreenColour(ReadJson(kSpectrum)["defaults"]["background"]))
      << "its picture stays";
  request("--resume");
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runner) != 'T'; })) << program.Log();

  request("--pause");
  ASSERT_TRUE(Eventually([&] { return test::ProcessState(runner) == 'T'; }));
  test::FrameClient client(kPort);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.ReadFrameContaining("connected"));
  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", kDusk.string()}}.dump());
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(runner); })) << "a paused runner still ends";
  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", kSpectrum.string()}}.dump());
  runners = WaitForRunners(probe, 1, program);
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runners.front().pid) == 'T'; })) << "started paused";
  request("--resume");
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runners.front().pid) != 'T'; }));

  // An application over the whole monitor pauses it too, and its end plays on.
  const xcb_window_t fullscreen = probe.OrdinaryWindow(0, 0, 1280, 720);
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runners.front().pid) == 'T'; }, 5s)) << program.Log();
  probe.CloseWindow(fullscreen);
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runners.front().pid) != 'T'; }, 5s)) << program.Log();

  // So does the screen saver.
  ASSERT_EQ(std::system(("DISPLAY=" + server_->display() + " xset s activate").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runners.front().pid) == 'T'; }, 5s)) << program.Log();
  ASSERT_EQ(std::system(("DISPLAY=" + server_->display() + " xset s reset").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return test::ProcessState(runners.front().pid) != 'T'; }, 5s)) << program.Log();
  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
}

TEST_F(LwRunnerProgramTest, ARunnerLeftByAKilledProgramIsSweptAtTheNextStartAndAForeignOneIsNot) {
  WriteSettings();
  // A window of the runners' class that is nothing of ours: another program on the desktop.
  DesktopProbe probe(server_->display());
  const xcb_window_t foreign = probe.TopLevelRunnerWindow(0, 0, 200, 100, 0x00FF00);
  ASSERT_NE(foreign, 0u);
  pid_t leftover = 0;
  {
    test::ProgramProcess crashed(home_.path(), server_->display());
    const auto runners = WaitForRunners(probe, 1, crashed);
    ASSERT_EQ(runners.size(), 1u);
    leftover = runners.front().pid;
    ASSERT_NO_FATAL_FAILURE(WaitUntilRestored(crashed));
    crashed.Kill();
    ASSERT_EQ(crashed.WaitForExit(), 128 + SIGKILL);
  }
  // Nobody ended it: its window went with the program's background window, and it waits
  // for a host to come back.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(test::ProcessEnded(leftover));
  EXPECT_TRUE(probe.WindowsOfClass(kBackgroundClass).empty());
  ASSERT_TRUE(test::WaitForFreePort(kPort, 10s));

  test::ProgramProcess program(home_.path(), server_->display());
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(leftover); }, 20s)) << program.Log();
  const auto runners = WaitForRunners(probe, 1, program);
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_NE(runners.front().pid, leftover) << "the saved wallpaper runs again, in a new runner";
  EXPECT_EQ(runners.front().parent, probe.BackgroundWindow());

  // The foreign window is still there, on the desktop.
  const auto foreignNow = probe.WindowsOfClass(kRunnerClass);
  EXPECT_EQ(std::count_if(foreignNow.begin(), foreignNow.end(), [&](const auto& w) { return w.id == foreign; }), 1);
  EXPECT_EQ(probe.Pixel(100, 50), (Bgr{0, 255, 0}));

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
}

// The watchdog with stand-in runners: one that ends by itself after 3 s is started again
// until it ended three times within a minute; one that holds more memory than the limit is
// started again once. Then the wallpaper stops and a message box says why.
TEST_F(LwRunnerProgramTest, TheWatchdogRestartsAMisbehavingRunnerThenGivesUpAndSaysWhy) {
  struct Case {
    const char* name;
    const char* script;
    int restarts;
    const char* reason;
  };
  for (const Case& c : {Case{"ends by itself", "sleep 3; exit 1", 2, "its runner ended by itself three times within a minute"},
                        Case{"grows", "exec /usr/bin/python3 -c 'import time; b = b\"x\" * (96 << 20); time.sleep(600)'", 1,
                             "its runner used more memory than allowed"}}) {
    SCOPED_TRACE(c.name);
    const fs::path script = home_.path() / "stand-in-runner";
    test::WriteFile(script, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(script, fs::perms::owner_all);
    WriteSettings({{"runnerPath", script.string()}, {"runnerMemoryLimitMB", 48}});
    test::ProgramProcess program(home_.path(), server_->display());
    DesktopProbe probe(server_->display());
    ASSERT_TRUE(probe.connected());
    const auto boxShown = [&] {
      const auto windows = probe.Windows();
      return std::any_of(windows.begin(), windows.end(), [](const test::ProbedWindow& w) {
        return w.viewable && w.title == "Tarvane Quor Live Wallpaper";
      });
    };
    EXPECT_TRUE(Eventually(boxShown, 60s)) << program.Log();
    const std::string log = program.Log();
    EXPECT_THAT(log, ::testing::HasSubstr(std::string("Not starting Spectrum again: ") + c.reason));
    std::size_t restarts = 0;
    for (auto at = log.find("Starting the runners of Spectrum again"); at != std::string::npos;
         at = log.find("Starting the runners of Spectrum again", at + 1)) {
      ++restarts;
    }
    EXPECT_EQ(restarts, static_cast<std::size_t>(c.restarts)) << log;
    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
    ASSERT_TRUE(test::WaitForFreePort(kPort, 30s));
  }
}

// A runner stopped by a pause does not stay stopped for ever when the program is killed.
TEST_F(LwRunnerProgramTest, APausedRunnerLeftByAKilledProgramIsNotLeftStopped) {
  WriteSettings();
  DesktopProbe probe(server_->display());
  test::ProgramProcess crashed(home_.path(), server_->display());
  const auto runners = WaitForRunners(probe, 1, crashed);
  ASSERT_EQ(runners.size(), 1u);
  const pid_t runner = runners.front().pid;
  ASSERT_EQ(test::RunProgram(home_.path(), server_->display(), {"--pause"}).exitCode, 0);
  ASSERT_TRUE(Eventually([&] { return test::ProcessState(runner) == 'T'; })) << crashed.Log();
  crashed.Kill();
  ASSERT_EQ(crashed.WaitForExit(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(runner) || test::ProcessState(runner) != 'T'; }, 5s));
  if (!test::ProcessEnded(runner)) ::kill(runner, SIGKILL);
}

// A runner that makes a top-level window of its own (an older one, or another engine's):
// the program moves it into its background window, over its monitor.
TEST_F(LwRunnerProgramTest, ATopLevelWindowOfARunnerWeStartedIsMovedIntoTheBackgroundWindow) {
  WriteSettings({{"runnerPath", OlderRunnerScript(home_.path()).string()}});
  test::ProgramProcess program(home_.path(), server_->display());
  DesktopProbe probe(server_->display());
  std::vector<test::ProbedWindow> found;
  EXPECT_TRUE(AdoptedIntoTheBackgroundWindow(probe, found)) << program.Log();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ((std::array{found.front().x, found.front().y, found.front().width, found.front().height}),
            (std::array{0, 0, 1280, 720}));
  EXPECT_TRUE(Eventually([&] { return probe.Pixel(640, 360) == Bgr{255, 0, 255}; }));

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
}

// The same under real desktops: a window manager that frames and stacks managed windows, a
// panel, and a compositor.
class LwRunnerDesktopTest : public LwRunnerProgramTest,
                            public ::testing::WithParamInterface<test::DesktopSession::Kind> {
 protected:
  void SetUp() override {
    const std::string missing = test::DesktopSession::MissingPrograms(GetParam());
    QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
    LwRunnerProgramTest::SetUp();
    session_ = std::make_unique<test::DesktopSession>(GetParam(), server_->display(), home_.path());
    ASSERT_TRUE(session_->running()) << session_->Log();
  }
  void TearDown() override { session_.reset(); }
  std::unique_ptr<test::ProgramProcess> StartProgram() {
    return std::make_unique<test::ProgramProcess>(home_.path(), server_->display(), session_->SessionEnvironment());
  }
  // A point of the runner's own colour: right edge, a third down (below any panel at the
  // top, above the spectrum's bars).
  Bgr PlainPixel(DesktopProbe& probe, const test::ProbedWindow& runner) {
    return probe.Pixel(runner.x + runner.width - 4, runner.y + runner.height / 3);
  }
  std::unique_ptr<test::DesktopSession> session_;
};

TEST_P(LwRunnerDesktopTest, TheLiveWallpaperRestoredAtStartIsOnTheScreen) {
  WriteSettings();
  const auto program = StartProgram();
  DesktopProbe probe(server_->display());
  const auto runners = WaitForRunners(probe, 1, *program);
  ASSERT_EQ(runners.size(), 1u) << session_->Log();
  EXPECT_EQ(runners.front().parent, probe.BackgroundWindow());
  EXPECT_EQ((std::array{runners.front().x, runners.front().y, runners.front().width, runners.front().height}),
            (std::array{0, 0, 1280, 720}));
  const Bgr expected = ScreenColour(ReadJson(kSpectrum)["defaults"]["background"]);
  EXPECT_TRUE(Eventually([&] { return PlainPixel(probe, runners.front()) == expected; }))
      << "the screen shows the background window, not the wallpaper";
  program->Terminate();
  EXPECT_EQ(program->WaitForExit(), 0);
}

TEST_P(LwRunnerDesktopTest, ALeftoverRunnerIsSweptAndAForeignWindowOfItsClassIsNot) {
  WriteSettings();
  DesktopProbe probe(server_->display());
  const xcb_window_t foreign = probe.TopLevelRunnerWindow(100, 100, 200, 100, 0x00FF00);
  ASSERT_NE(foreign, 0u);
  pid_t leftover = 0;
  {
    const auto crashed = StartProgram();
    const auto runners = WaitForRunners(probe, 1, *crashed);
    ASSERT_EQ(runners.size(), 1u);
    leftover = runners.front().pid;
    ASSERT_NO_FATAL_FAILURE(WaitUntilRestored(*crashed));
    crashed->Kill();
    ASSERT_EQ(crashed->WaitForExit(), 128 + SIGKILL);
  }
  ASSERT_TRUE(test::WaitForFreePort(kPort, 10s));
  const auto program = StartProgram();
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(leftover); }, 20s)) << program->Log();
  const auto runners = WaitForRunners(probe, 1, *program);
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_NE(runners.front().pid, leftover);
  const auto all = probe.WindowsOfClass(kRunnerClass);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& w) { return w.id == foreign; }), 1)
      << "the foreign window stays";
  program->Terminate();
  EXPECT_EQ(program->WaitForExit(), 0);
}

// An older runner's top-level window is framed (and shrunk) by the window manager, which
// unmaps it when it lets go: moved into the background window, it shows over the monitor.
TEST_P(LwRunnerDesktopTest, ATopLevelRunnerWindowIsMovedOutOfItsFrameIntoTheBackgroundWindow) {
  WriteSettings({{"runnerPath", OlderRunnerScript(home_.path()).string()}});
  const auto program = StartProgram();
  DesktopProbe probe(server_->display());
  std::vector<test::ProbedWindow> found;
  EXPECT_TRUE(AdoptedIntoTheBackgroundWindow(probe, found)) << program->Log() << session_->Log();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ((std::array{found.front().x, found.front().y, found.front().width, found.front().height}),
            (std::array{0, 0, 1280, 720}));
  EXPECT_TRUE(Eventually([&] { return probe.Pixel(640, 360) == Bgr{255, 0, 255}; }));
  program->Terminate();
  EXPECT_EQ(program->WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, LwRunnerDesktopTest, ::testing::ValuesIn(test::AllDesktops()),
                         [](const auto& info) { return std::string(test::DesktopSession::Name(info.param)); });

class LwRunnerDisplayModeTest : public LwRunnerProgramTest {
 protected:
  void SetUp() override {
    StartServer(test::XServer::Kind::XorgDummy);
    ASSERT_TRUE(server_->SecondMonitorLeftOfPrimary());
  }
};

TEST_F(LwRunnerDisplayModeTest, EachModeCoversItsMonitorsWithItsRunners) {
  // The primary (1920 × 1080) is listed first and sits right of the second (1280 × 1024).
  struct Placement {
    std::string monitor;
    std::array<int, 4> area;  // x, y, width, height
  };
  struct Case {
    const char* mode;
    std::vector<Placement> runners;
  };
  const Case cases[] = {
      {"main", {{"main", {1280, 0, 1920, 1080}}}},
      {"span", {{"span", {0, 0, 3200, 1080}}}},
      {"mirror", {{"0", {1280, 0, 1920, 1080}}, {"1", {0, 0, 1280, 1024}}}},
  };
  DesktopProbe probe(server_->display());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteSettings({{"displayMode", c.mode}});
    test::ProgramProcess program(home_.path(), server_->display());
    const auto runners = WaitForRunners(probe, c.runners.size(), program);
    ASSERT_EQ(runners.size(), c.runners.size());

    std::map<std::string, std::array<int, 4>> seen;
    for (const auto& runner : runners) {
      const auto arguments = test::CommandLineOf(runner.pid);
      ASSERT_EQ(arguments.size(), 6u);
      seen[arguments[5]] = {runner.x, runner.y, runner.width, runner.height};
    }
    for (const auto& expected : c.runners) EXPECT_EQ(seen[expected.monitor], expected.area) << expected.monitor;

    // Every runner is a child of the background window.
    const xcb_window_t background = probe.BackgroundWindow();
    ASSERT_NE(background, 0u);
    for (const auto& runner : runners) EXPECT_EQ(runner.parent, background);

    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0);
    for (const auto& runner : runners) EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(runner.pid); }));
    ASSERT_TRUE(test::WaitForFreePort(kPort, 10s));
  }
}

// ---- the controller's own paths, in this process ------------------------------------------

// The host's parts as the program wires them: desktop, background window, controller,
// server on the fixed port and the subscription hub with the real providers; the runner
// is the built lw-runner, chosen through "runnerPath".
class LwRunnerHostTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    ASSERT_TRUE(test::WaitForFreePort(kPort, 60s)) << "port " << kPort << " stays taken";
    WriteSettings(json{{"startedBefore", true}, {"runnerPath", QUOR_LW_RUNNER_PATH}, {"wallpaperPath", kPackages.string()}}
                      .dump());
    probe_ = std::make_unique<DesktopProbe>(server_->display());
  }
  // Starts the host; a test that needs its own audio server starts that first.
  void StartHost() {
    desktop_ = platform::OpenDesktop();
    ASSERT_TRUE(desktop_);
    background_ = std::make_unique<BackgroundWindow>(*desktop_);
    background_->Create();
    network_ = std::make_unique<NetworkManager>();
    hub_ = std::make_unique<SubscriptionHub>([this](const std::string& text) { network_->Broadcast(text); });
    wallpaper_ = std::make_unique<Wallpaper>();
    wallpaper_->Initialize({.background = background_.get(),
                            .desktop = desktop_.get(),
                            .subscriptions = hub_.get(),
                            .network = network_.get()});
    ASSERT_TRUE(network_->Initialize(wallpaper_.get()));
    ASSERT_EQ(network_->WaitUntilListening(5s), kPort);
  }
  void TearDown() override {
    if (wallpaper_) wallpaper_->Stop();
    if (network_) network_->Finalize();
    wallpaper_.reset();
    hub_.reset();
    network_.reset();
    if (background_) background_->Destroy();
    background_.reset();
    desktop_.reset();
    probe_.reset();
    server_.reset();
    SettingsFixture::TearDown();
  }

  // Applies the spectrum sample and waits until its runner has drawn and handed over its
  // definition and values.
  test::ProbedWindow ApplySpectrum() {
    wallpaper_->ScanPackages();
    const auto library = wallpaper_->Library();
    const auto sample = std::find_if(library.begin(), library.end(),
                                     [](const WallpaperInfo& info) { return info.path == kSpectrum; });
    EXPECT_NE(sample, library.end()) << "the spectrum sample is in the library";
    if (sample == library.end()) return {};
    wallpaper_->SetWallpaper(*sample);
    std::vector<test::ProbedWindow> runners;
    EXPECT_TRUE(Eventually(
        [&] {
          runners = probe_->DrawnRunners();
          return runners.size() == 1 && wallpaper_->HasConfig() && !wallpaper_->ConfigDefinition().is_null();
        },
        20s));
    return runners.empty() ? test::ProbedWindow{} : runners.front();
  }

  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<DesktopProbe> probe_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::unique_ptr<BackgroundWindow> background_;
  std::unique_ptr<NetworkManager> network_;
  std::unique_ptr<SubscriptionHub> hub_;
  std::unique_ptr<Wallpaper> wallpaper_;
};

TEST_F(LwRunnerHostTest, EditsAndResetReachTheRunnerAndClearingEndsIt) {
  StartHost();
  const test::ProbedWindow runner = ApplySpectrum();
  ASSERT_NE(runner.id, 0u);
  const json game = ReadJson(kSpectrum);
  const json defaults = game["defaults"];

  // The runner described itself and, finding nothing stored, stored its defaults.
  EXPECT_EQ(wallpaper_->ConfigDefinition(), game["definition"]);
  EXPECT_EQ(wallpaper_->ConfigValues(), defaults);
  EXPECT_EQ(GetWallpaperConfig(kSpectrum.string()), defaults);
  EXPECT_TRUE(Eventually([&] { return BackgroundOf(*probe_, runner) == ScreenColour(defaults["background"]); }));

  // One edit, as the configurator makes it: the runner draws the new colour.
  const std::int32_t crimson = ConfigColour(200, 30, 60);
  wallpaper_->UpdateConfig({{"background", crimson}});
  EXPECT_TRUE(Eventually([&] { return BackgroundOf(*probe_, runner) == (Bgr{60, 30, 200}); }))
      << "the runner did not draw the edited background";
  EXPECT_EQ(GetWallpaperConfig(kSpectrum.string())["background"], crimson);

  // "Reset parameters": the runner goes back to its defaults and stores them again.
  wallpaper_->ResetConfig();
  EXPECT_TRUE(Eventually([&] { return BackgroundOf(*probe_, runner) == ScreenColour(defaults["background"]); }));
  EXPECT_TRUE(Eventually([&] { return wallpaper_->ConfigValues() == defaults; }));

  wallpaper_->Clear();
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(runner.pid); }));
  EXPECT_LT(test::IndexOfClass(probe_->Windows(), kRunnerClass), 0);
}

TEST_F(LwRunnerHostTest, TheSpectrumFollowsAToneOnTheDefaultOutput) {
  std::string why;
  auto pulse = test::PulseServer::Start(48000, 2, why);
  QUOR_NEED(pulse, why);
  StartHost();
  const test::ProbedWindow runner = ApplySpectrum();
  ASSERT_NE(runner.id, 0u);
  const Bgr bars = ScreenColour(ReadJson(kSpectrum)["defaults"]["foreground"]);
  // A line across the middle: only a loud band's bar reaches it.
  const auto barPixels = [&] {
    const auto row = probe_->Row(runner.x, runner.y + runner.height * 55 / 100, runner.width);
    return std::count(row.begin(), row.end(), bars);
  };
  EXPECT_TRUE(Eventually([&] { return barPixels() == 0; })) << "silence draws low bars";
  {
    test::TonePlayer tone(pulse->Address(), 48000, 2, 1000.0, 16000);
    ASSERT_TRUE(tone.Playing(why)) << why;
    EXPECT_TRUE(Eventually([&] { return barPixels() > 0; }, 15s)) << "the tone raised no bar";
  }
  EXPECT_TRUE(Eventually([&] { return barPixels() == 0; }, 15s)) << "the bars sink again after the tone";
}

// ---- whom the runner talks to ----------------------------------------------------------

// Anyone may listen on the port before the program does. A listener of another user that
// greets as the program gets neither the definition nor the subscriptions, and the runner
// goes on trying until our own host listens.
TEST(LwRunnerStrangerTest, AListenerOfAnotherUserGetsNothingAndOurHostIsFoundAfterIt) {
  QUOR_NEED(::geteuid() == 0, "acting as another user needs root");
  ASSERT_TRUE(test::WaitForFreePort(kPort, 60s)) << "port " << kPort << " stays taken";
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  test::TempDir folder;
  const fs::path log = folder.path() / "stderr.txt";

  static constexpr char kConnected[] = "\x14\0\0\0{\"type\":\"connected\"}";
  static_assert(sizeof kConnected - 1 == 4 + 0x14);
  int ports[2];
  ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
  const int portRead = ports[0], portWrite = ports[1];
  test::ForeignProcess stranger(test::kNobody, [&] {
    return test::ListenAsAStranger(kPort, portWrite, kConnected, sizeof kConnected - 1, nullptr, 0, 20000);
  });
  ::close(portWrite);
  pollfd entry{portRead, POLLIN, 0};
  std::uint16_t port = 0;
  const bool listening = ::poll(&entry, 1, 10000) == 1 && ::read(portRead, &port, sizeof port) == sizeof port;
  ::close(portRead);
  ASSERT_TRUE(listening) << "the stranger did not listen";

  // The runner's error output is what it tells; DISPLAY is the test's X server.
  std::vector<std::string> argv{QUOR_LW_RUNNER_PATH, "-wallpaper", "-game", kSpectrum.string(), "-monitor", "main"};
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t runner = -1;
  const int spawned = ::posix_spawn(&runner, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{runner};

  EXPECT_EQ(stranger.Wait(30s), test::kClosedWithoutAWord) << "the stranger read nothing from the runner\n"
                                                            << test::ReadFile(log);
  EXPECT_TRUE(Eventually([&] {
    return test::ReadFile(log).find("lw-runner: 127.0.0.1:38183 is served by a program of another user (65534), "
                                    "not by our host; nothing is sent to it, trying again\n") != std::string::npos;
  })) << test::ReadFile(log);

  // The stranger is gone; our own server takes the port, and the runner comes to it.
  ASSERT_TRUE(test::WaitForFreePort(kPort, 30s));
  std::mutex mutex;
  std::vector<std::string> types;
  NetworkManager host;
  ASSERT_TRUE(host.Initialize(nullptr, kPort, [&](NetworkManager&, const NetworkManager::ClientPtr&, std::string_view text) {
    const json message = json::parse(text, nullptr, false);
    std::lock_guard lock(mutex);
    if (message.is_object() && message.contains("type")) types.push_back(message["type"].dump());
  }));
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(types.begin(), types.end(), "\"config_definition\"") != types.end();
      },
      20s))
      << test::ReadFile(log);
  host.Finalize();
}

}  // namespace
}  // namespace quor
