// The program as a user meets it on a desktop: what it shows when it cannot start, and its
// tray icon on real desktops (a panel that comes late, a panel that restarts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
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

// No X server at all: nothing to show a box on; the line and the exit code say it, and it
// is no crash.
TEST(FatalStartTest, WithoutAnXServerTheProgramEndsWithTheLineAndExitCodeOne) {
  test::TempDir home;
  test::ProgramProcess program(home.path(), ":797");
  EXPECT_EQ(program.WaitForExit(), 1) << program.Log();
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Tarvane Quor Live Wallpaper: Couldn't setup wallpaper worker!\n"));
}

// ---- the tray icon on real desktops ------------------------------------------------------

// xdotool against `display`, as a user's pointer and keyboard; true when it succeeded.
bool Xdotool(const std::string& display, const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp("xdotool", argv.data());
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
  // The icon shows in the panel, and a click on it opens the menu: a window of ours that
  // was not there before the click. Escape closes it again.
  void ClickTheIconAndSeeTheMenu() {
    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(Eventually([&] { return (icon = IconOnScreen(*probe_, *session_)).has_value(); }, 20s))
        << program_->Log() << session_->Log();
    const auto before = ShownWindowsOf(*probe_, program_->pid());
    ASSERT_TRUE(Xdotool(server_->display(), {"mousemove", std::to_string(icon->first), std::to_string(icon->second),
                                             "click", "1"}));
    std::optional<test::ProbedWindow> menu;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& window : probe_->Windows()) {
        if (window.viewable && window.pid == program_->pid() && !before.contains(window.id) && window.height > 100) {
          menu = window;
          return true;
        }
      }
      return false;
    })) << "no menu after a click at " << icon->first << "," << icon->second << "\n" << program_->Log();
    EXPECT_GT(menu->width, 50);
    ASSERT_TRUE(Xdotool(server_->display(), {"key", "Escape"}));
    EXPECT_TRUE(Eventually([&] { return !ShownWindowsOf(*probe_, program_->pid()).contains(menu->id); }));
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

INSTANTIATE_TEST_SUITE_P(Desktops, TrayTest, ::testing::ValuesIn(test::AllDesktops()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return DesktopSession::Name(info.param); });

}  // namespace
}  // namespace quor
