// The program as a user meets it on a desktop: what it shows when it cannot start, and its
// tray icon on real desktops (a panel that comes late, a panel that restarts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/desktop_probe.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;
using test::Eventually;
using Kind = DesktopSession::Kind;

constexpr const char* kConfigTitle = "Tarvane Quor Live Wallpaper Configurator";

bool ViewableWindowTitled(test::DesktopProbe& probe, const std::string& title) {
  const auto windows = probe.Windows();
  return std::any_of(windows.begin(), windows.end(),
                     [&](const test::ProbedWindow& window) { return window.viewable && window.title == title; });
}

// Started by the session, nobody reads standard error: the reason is on the screen too.
TEST(FatalStartTest, AFatalErrorIsShownInAMessageBoxUntilClosedAndWrittenToStandardError) {
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  test::TempDir home;
  // A file where the vendor folder should be: the data folder cannot be made.
  fs::create_directories(home.path() / "config");
  test::WriteFile(home.path() / "config" / "Tarvane Software", "in the way");

  test::ProgramProcess program(home.path(), server.display());
  test::DesktopProbe probe(server.display());
  ASSERT_TRUE(probe.connected());
  ASSERT_TRUE(test::Eventually([&] { return ViewableWindowTitled(probe, "Tarvane Quor Live Wallpaper"); }, 20s))
      << program.Log();
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Tarvane Quor Live Wallpaper: Couldn't create AppData directory!\n"));
  EXPECT_EQ(program.WaitForExit(500ms), -1) << "the box stays until the user closes it";
  program.Terminate();
  EXPECT_NE(program.WaitForExit(), -1);
}

// A first run on a desktop without any tray: the new user is told once how to reach the
// program; a later run says nothing.
TEST(NoTrayProgramTest, AFirstRunWithoutATrayTellsHowToReachTheProgram) {
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(test::WaitForFreePort(38183, 30s));
  test::TempDir home;
  for (const bool firstRun : {true, false}) {
    SCOPED_TRACE(firstRun ? "first run" : "later run");
    test::ProgramProcess program(home.path(), server.display());
    test::DesktopProbe probe(server.display());
    ASSERT_TRUE(probe.connected());
    const bool shown = test::Eventually([&] { return ViewableWindowTitled(probe, "Tarvane Quor Live Wallpaper"); }, 13s);
    EXPECT_EQ(shown, firstRun) << program.Log();
    program.Terminate();
    EXPECT_NE(program.WaitForExit(), -1);
    ASSERT_TRUE(test::WaitForFreePort(38183, 30s));
  }
}

// No X server at all: nothing to show a box on; the line and the exit code say it, and it
// is no crash.
TEST(FatalStartTest, WithoutAnXServerTheProgramEndsWithTheLineAndExitCodeOne) {
  test::TempDir home;
  test::ProgramProcess program(home.path(), ":797");
  EXPECT_EQ(program.WaitForExit(), 1) << program.Log();
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Tarvane Quor Live Wallpaper: Couldn't setup wallpaper worker!\n"
                                                  "Tarvane Quor Live Wallpaper: The X display \":797\" cannot be reached"));
}

TEST(FatalStartTest, InAWaylandSessionWhoseCompositorDoesNotAnswerTheSecondLineSaysSo) {
  test::TempDir home;
  test::ProgramProcess program(home.path(), "", {"WAYLAND_DISPLAY=wayland-0"});
  EXPECT_EQ(program.WaitForExit(), 1) << program.Log();
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Couldn't setup wallpaper worker!\n"
                                                  "Tarvane Quor Live Wallpaper: No Wayland compositor answers at "
                                                  "WAYLAND_DISPLAY \"wayland-0\""));
}

// ---- the tray icon on real desktops ------------------------------------------------------

using test::Xdotool;

// Where our icon is in the panel, read from the screen: the centre of the pixels of its blue
// disc (blue well above red), which nothing else in the panel has.
std::optional<std::pair<int, int>> IconOnScreen(test::DesktopProbe& probe, const DesktopSession& session) {
  const auto panel = session.PanelArea();
  if (!panel) return std::nullopt;
  const auto [px, py, width, height] = *panel;
  long sumX = 0, sumY = 0, count = 0;
  for (int y = py; y < py + height; ++y) {
    const auto row = probe.Row(px, y, width);
    for (int x = 0; x < static_cast<int>(row.size()); ++x) {
      const auto& [b, g, r] = row[static_cast<std::size_t>(x)];
      if (b >= 80 && b - r >= 50 && b >= g) {
        sumX += px + x;
        sumY += y;
        ++count;
      }
    }
  }
  if (count < 20) return std::nullopt;  // a few stray pixels are not a 16 px icon
  return std::pair{static_cast<int>(sumX / count), static_cast<int>(sumY / count)};
}

// The program's windows that can be seen now.
std::set<xcb_window_t> ShownWindowsOf(test::DesktopProbe& probe, pid_t pid) {
  std::set<xcb_window_t> shown;
  for (const auto& window : probe.Windows()) {
    if (window.viewable && window.pid == pid) shown.insert(window.id);
  }
  return shown;
}

class TrayTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const std::string missing = DesktopSession::MissingPrograms(GetParam());
    QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
    QUOR_NEED(::system("command -v xdotool >/dev/null 2>&1") == 0, "not installed: xdotool");
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    probe_ = std::make_unique<test::DesktopProbe>(server_->display());
    ASSERT_TRUE(probe_->connected());
    ASSERT_TRUE(test::WaitForFreePort(38183, 10s));
  }
  void TearDown() override {
    program_.reset();
    session_.reset();
    probe_.reset();
    server_.reset();
  }
  void StartProgram() {
    program_ = std::make_unique<test::ProgramProcess>(home_.path(), server_->display(), session_->SessionEnvironment());
    ASSERT_TRUE(Eventually([&] { return program_->Log().find("ServerThreadFunc") != std::string::npos; }, 20s))
        << program_->Log();
  }
  // The sample live wallpaper with a configuration (Spectrum), saved as the one to restore,
  // with the samples as the library; returns its game file.
  fs::path SaveTheLiveSampleAsRunning() {
    const fs::path packages = fs::path(QUOR_SAMPLES_DIR) / "packages";
    const fs::path spectrum = packages / "spectrum" / "1.0.0" / "game" / "spectrum.win";
    fs::create_directories(test::ProgramSettingsPath(home_.path()).parent_path());
    test::WriteFile(test::ProgramSettingsPath(home_.path()),
                    nlohmann::json{{"startedBefore", true},
                                   {"runningWallpaper", spectrum.string()},
                                   {"wallpaperPath", packages.string()}}
                        .dump());
    return spectrum;
  }
  // The icon shows in the panel, and a click on it opens the menu: a window of ours that
  // was not there before the click. Escape closes it again.
  void ClickTheIconAndSeeTheMenu() {
    const auto menu = OpenTheMenu();
    ASSERT_TRUE(menu.has_value());
    ASSERT_TRUE(Xdotool(server_->display(), {"key", "Escape"}));
    EXPECT_TRUE(Eventually([&] { return !ShownWindowsOf(*probe_, program_->pid()).contains(menu->id); }));
  }
  // The menu opened by a click on the icon; nothing (and a failure) when it does not open.
  std::optional<test::ProbedWindow> OpenTheMenu() {
    std::optional<std::pair<int, int>> icon;
    EXPECT_TRUE(Eventually([&] { return (icon = IconOnScreen(*probe_, *session_)).has_value(); }, 20s))
        << program_->Log() << session_->Log();
    if (!icon) return std::nullopt;
    const auto before = ShownWindowsOf(*probe_, program_->pid());
    EXPECT_TRUE(Xdotool(server_->display(), {"mousemove", std::to_string(icon->first), std::to_string(icon->second),
                                             "click", "1"}));
    std::optional<test::ProbedWindow> menu;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& window : probe_->Windows()) {
        if (window.viewable && window.pid == program_->pid() && !before.contains(window.id) && window.height > 100) {
          menu = window;
          return true;
        }
      }
      return false;
    })) << "no menu after a click at " << icon->first << "," << icon->second << "\n" << program_->Log();
    if (menu) {
      EXPECT_GT(menu->width, 50);
    }
    return menu;
  }

  test::TempDir home_;
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<test::DesktopProbe> probe_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<test::ProgramProcess> program_;
};

// At login the program often starts before the panel.
TEST_P(TrayTest, APanelStartedAfterTheProgramGetsTheIconAndItsMenuOpens) {
  session_ = std::make_unique<DesktopSession>(GetParam(), server_->display(), home_.path(),
                                              DesktopSession::Options{.panel = false});
  ASSERT_TRUE(session_->running()) << session_->Log();
  ASSERT_FALSE(session_->TrayAvailable());
  StartProgram();
  EXPECT_THAT(program_->Log(), ::testing::HasSubstr("No system tray on this desktop: running without the icon\n"));

  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(session_->StartPanel()) << session_->Log();
  ASSERT_TRUE(Eventually([&] {
    return program_->Log().find("A system tray appeared: the icon is shown\n") != std::string::npos;
  })) << program_->Log();
  ClickTheIconAndSeeTheMenu();
  const std::string log = program_->Log();
  EXPECT_EQ(log.find("No system tray on this desktop"), log.rfind("No system tray on this desktop"))
      << "written once";
}

TEST_P(TrayTest, APanelThatRestartsGetsTheIconBack) {
  session_ = std::make_unique<DesktopSession>(GetParam(), server_->display(), home_.path());
  ASSERT_TRUE(session_->running()) << session_->Log();
  ASSERT_FALSE(IconOnScreen(*probe_, *session_).has_value()) << "the panel alone has no such icon";
  StartProgram();
  EXPECT_THAT(program_->Log(), ::testing::Not(::testing::HasSubstr("No system tray on this desktop")));
  ASSERT_TRUE(Eventually([&] { return IconOnScreen(*probe_, *session_).has_value(); }, 20s)) << program_->Log();

  session_->StopPanel();
  ASSERT_TRUE(session_->StartPanel()) << session_->Log();
  ClickTheIconAndSeeTheMenu();
}

// The configurator is an ordinary window: the window manager shows it over the live wallpaper
// (never behind the program's background window) and it ends with the program.
TEST_P(TrayTest, TheConfiguratorOpensFromTheMenuOverTheLiveWallpaper) {
  const fs::path spectrum = SaveTheLiveSampleAsRunning();
  session_ = std::make_unique<DesktopSession>(GetParam(), server_->display(), home_.path());
  ASSERT_TRUE(session_->running()) << session_->Log();
  StartProgram();
  // The scene's plain margin in the runner's background colour (0xAABBGGRR): the wallpaper is up.
  const auto bits = static_cast<std::uint32_t>(
      nlohmann::json::parse(test::ReadFile(spectrum))["defaults"]["background"].get<std::int64_t>());
  const int red = bits & 0xff, green = (bits >> 8) & 0xff, blue = (bits >> 16) & 0xff;
  const auto isWallpaper = [&](int x, int y) {
    const auto [b, g, r] = probe_->Pixel(x, y);
    return std::abs(b - blue) <= 2 && std::abs(g - green) <= 2 && std::abs(r - red) <= 2;
  };
  ASSERT_TRUE(Eventually([&] { return isWallpaper(4, 360) && isWallpaper(1276, 360); }, 30s)) << program_->Log();
  // The runner draws before it reaches the program; the entry is there once its values are.
  ASSERT_TRUE(Eventually([&] { return program_->Log().find("new config:") != std::string::npos; }, 20s))
      << program_->Log();

  ASSERT_TRUE(OpenTheMenu().has_value());
  // "Active wallpaper: Spectrum" leads the menu; its submenu starts with "Configure parameters".
  ASSERT_TRUE(Xdotool(server_->display(), {"key", "--delay", "150", "Down", "Right", "Return"}));
  std::optional<test::ProbedWindow> configurator;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& window : probe_->Windows()) {
      if (window.viewable && window.title == kConfigTitle) configurator = window;
    }
    return configurator.has_value();
  })) << program_->Log();
  EXPECT_GE(configurator->width, 400);
  EXPECT_GE(configurator->height, 300);
  // Its middle shows the window, not the wallpaper behind it.
  const int x = configurator->x + configurator->width / 2, y = configurator->y + configurator->height / 2;
  EXPECT_TRUE(Eventually([&] { return !isWallpaper(x, y) && !isWallpaper(configurator->x + 8, y); }))
      << "the wallpaper shows where the configurator is";

  program_->Terminate();
  EXPECT_EQ(program_->WaitForExit(), 0) << program_->Log();
  EXPECT_FALSE(ViewableWindowTitled(*probe_, kConfigTitle));
}

// Not a check: the README's pictures of the menu and the configurator, taken with the
// project's screenshot tool on a real desktop (scripts/screenshots runs it).
class ScreenshotTest : public TrayTest {};

TEST_P(ScreenshotTest, DISABLED_MenuAndConfigurator) {
  const char* folder = std::getenv("QUOR_SCREENSHOT_DIR");
  QUOR_NEED(folder != nullptr && *folder != '\0', "QUOR_SCREENSHOT_DIR names no folder");
  const fs::path tool = fs::path(QUOR_PROGRAM_PATH).parent_path() / "tools" / "screenshot" / "quor-screenshot";
  const auto shoot = [&](const std::string& name) {
    const std::string command = "DISPLAY=" + server_->display() + " '" + tool.string() + "' '" +
                                (fs::path(folder) / name).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  };
  SaveTheLiveSampleAsRunning();
  session_ = std::make_unique<DesktopSession>(GetParam(), server_->display(), home_.path());
  ASSERT_TRUE(session_->running()) << session_->Log();
  StartProgram();
  ASSERT_TRUE(Eventually([&] { return program_->Log().find("new config:") != std::string::npos; }, 20s));
  std::this_thread::sleep_for(2s);  // the scene settles

  // The menu with the library open.
  ASSERT_TRUE(OpenTheMenu().has_value());
  ASSERT_TRUE(Xdotool(server_->display(), {"key", "--delay", "150", "Down", "Down", "Right"}));
  std::this_thread::sleep_for(1s);
  shoot("menu.png");
  ASSERT_TRUE(Xdotool(server_->display(), {"key", "--delay", "100", "Escape", "Escape", "Escape"}));

  // The configurator of the live wallpaper.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(OpenTheMenu().has_value());
  ASSERT_TRUE(Xdotool(server_->display(), {"key", "--delay", "150", "Down", "Right", "Return"}));
  ASSERT_TRUE(Eventually([&] { return ViewableWindowTitled(*probe_, kConfigTitle); })) << program_->Log();
  ASSERT_TRUE(Xdotool(server_->display(), {"mousemove", "1000", "400"}));  // no tooltip over the icon
  std::this_thread::sleep_for(1500ms);
  shoot("configurator.png");
  program_->Terminate();
  EXPECT_EQ(program_->WaitForExit(), 0) << program_->Log();
}

INSTANTIATE_TEST_SUITE_P(Desktops, ScreenshotTest, ::testing::Values(Kind::OpenboxPanel),
                         [](const ::testing::TestParamInfo<Kind>& info) { return DesktopSession::Name(info.param); });

INSTANTIATE_TEST_SUITE_P(Desktops, TrayTest, ::testing::ValuesIn(test::AllDesktops()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return DesktopSession::Name(info.param); });

}  // namespace
}  // namespace quor
