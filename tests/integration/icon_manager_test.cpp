// The desktop layer on desktops whose icons another program draws over a background of its
// own (xfdesktop, pcmanfm-qt, caja), under a compositing window manager and a plain one,
// whichever of the two started first. Results are read from the X server and the screen.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/desktop.h"
#include "platform/linux/icon_manager.h"
#include "support/desktop_probe.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "wallpaper/background_window.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopSession;
using test::Bgr;
using test::Near;
using test::Show;
using test::Xdotool;
using Kind = DesktopSession::Kind;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Away from xfdesktop's icons (a column at the left): an empty spot of the desktop.
constexpr int kSpotX = 900;
constexpr int kSpotY = 450;
// The user's own background in the fixture (rgba1 0.5, 0.125, 0.375).
constexpr Bgr kUsersColour{96, 32, 128};
constexpr Bgr kTeal{160, 150, 20};




// One value of xfdesktop's channel, as xfconf-query prints it; nothing when unset.
std::optional<std::string> Xfconf(const std::string& property) {
  return platform::linux_desktop::RunTool({"/usr/bin/xfconf-query", "-c", "xfce4-desktop", "-p", property}, 5s);
}

const std::string kWorkspace0 = "/backdrop/screen0/monitorscreen/workspace0";

using Icons = DesktopSession::Icons;

struct Case {
  Kind kind;
  bool iconsFirst = true;
  Icons icons = Icons::Xfdesktop;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(DesktopSession::Name(info.param.kind)) + "_" + DesktopSession::Name(info.param.icons) +
         (info.param.iconsFirst ? "First" : "_OursFirst");
}

std::optional<std::string> Gsettings(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/gsettings"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return platform::linux_desktop::RunTool(argv, 5s);
}

class IconManagerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string missing = DesktopSession::MissingPrograms(GetParam().kind);
    QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
    const std::string icons = DesktopSession::MissingIconManager(GetParam().icons);
    QUOR_NEED(icons.empty(), "not installed: " + icons + " (scripts/install-deps)");
    QUOR_NEED(::system("command -v xdotool >/dev/null 2>&1") == 0, "not installed: xdotool");
    // The kept background and the pictures go to the data folder: a private one.
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previousConfig_ = previous;
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "ours").c_str(), 1);
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    session_ = std::make_unique<DesktopSession>(
        GetParam().kind, server_->display(), home_.path(),
        DesktopSession::Options{.panel = false,
                                .icons = GetParam().iconsFirst ? GetParam().icons : Icons::None});
    ASSERT_TRUE(session_->running()) << session_->Log();
    session_->ShareSettingsStoreWith(home_.path() / "ours");
    probe_ = std::make_unique<test::DesktopProbe>(server_->display());
    ASSERT_TRUE(probe_->connected());
  }
  void TearDown() override {
    probe_.reset();
    session_.reset();
    server_.reset();
    if (previousConfig_) {
      ::setenv("XDG_CONFIG_HOME", previousConfig_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  fs::path KeptFile() const {
    return home_.path() / "ours" / "Tarvane Software" / "Quor Live Wallpaper" / "Desktop background.json";
  }
  // Our background window lies below the icon manager's, and nothing shown lies between.
  ::testing::AssertionResult BelowTheIcons() {
    const auto windows = probe_->Windows();
    const int ours = test::IndexOfWindow(windows, probe_->BackgroundWindow());
    const int icons = test::IndexOfWindow(windows, session_->IconsWindow());
    if (ours < 0 || icons < 0) return ::testing::AssertionFailure() << "ours " << ours << ", the icon manager's " << icons;
    if (ours >= icons) return ::testing::AssertionFailure() << "ours at " << ours << ", above the icon manager's at " << icons;
    for (int i = ours + 1; i < icons; ++i) {
      if (windows[static_cast<std::size_t>(i)].viewable) {
        return ::testing::AssertionFailure() << "a window between: " << windows[static_cast<std::size_t>(i)].klass;
      }
    }
    return ::testing::AssertionSuccess();
  }
  std::string UserSetting() const { return session_->IconManagerBackgroundSetting(); }
  // Our picture's values where a crash would leave them.
  bool SetOursAsACrashLeavesThem() {
    switch (GetParam().icons) {
      case Icons::PcmanfmQt:
        return platform::linux_desktop::RunTool({"/usr/bin/pcmanfm-qt", "--wallpaper-mode", "stretch"}, 5s).has_value();
      case Icons::Caja:
        return Gsettings({"set", "org.mate.background", "picture-options", "'spanned'"}).has_value();
      default:
        return platform::linux_desktop::RunTool(
                   {"/usr/bin/xfconf-query", "-c", "xfce4-desktop", "-p", kWorkspace0 + "/image-style", "-s", "3"}, 5s)
            .has_value();
    }
  }
  // The instance name of the icon manager's menus.
  const char* MenuInstance() const {
    return GetParam().icons == Icons::PcmanfmQt ? "pcmanfm-qt" : GetParam().icons == Icons::Caja ? "caja" : "xfdesktop";
  }
  // A right-click on an empty spot opens the icon manager's menu: a new window of its own.
  bool MenuOpensOnRightClick() {
    const auto before = probe_->Windows();
    const auto isMenu = [&](const test::ProbedWindow& w) {
      // Shown now and not before (a toolkit may make its menus' windows ahead of time).
      const int was = test::IndexOfWindow(before, w.id);
      return w.viewable && w.instance == MenuInstance() && w.width < kWidth &&
             (was < 0 || !before[static_cast<std::size_t>(was)].viewable);
    };
    if (!Xdotool(server_->display(), {"mousemove", std::to_string(kSpotX), std::to_string(kSpotY), "click", "3"})) {
      return false;
    }
    const bool opened = test::Eventually(
        [&] {
          const auto now = probe_->Windows();
          return std::any_of(now.begin(), now.end(), isMenu);
        },
        5s);
    Xdotool(server_->display(), {"key", "Escape"});
    return opened;
  }

  test::TempDir home_;
  std::optional<std::string> previousConfig_;
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<test::DesktopProbe> probe_;
};

TEST_P(IconManagerTest, StaysBelowTheIconsWindowAndLeavesItsClicksAndItsBackground) {
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  BackgroundWindow background(*desktop);
  background.Create();
  background.Position(DisplayMode::Main);
  if (!GetParam().iconsFirst) {
    // Our black window is up first: the icon manager then comes over it.
    ASSERT_TRUE(test::Eventually([&] { return probe_->BackgroundWindow() != XCB_NONE; }));
    ASSERT_TRUE(session_->StartIcons(GetParam().icons)) << session_->Log();
  }
  EXPECT_TRUE(test::Eventually([&] { return static_cast<bool>(BelowTheIcons()); })) << BelowTheIcons();
  EXPECT_TRUE(test::Eventually([&] { return Near(probe_->Pixel(kSpotX, kSpotY), kUsersColour); }))
      << "the screen shows " << Show(probe_->Pixel(kSpotX, kSpotY)) << ", the icon manager paints "
      << Show(kUsersColour) << "\n"
      << session_->Log();
  // pcmanfm-qt opened no menu on a right-click on this X server even with nothing of ours
  // running (tried by hand): its clicks cannot be told from here.
  const bool menuSeen = GetParam().icons != Icons::PcmanfmQt;
  if (menuSeen) EXPECT_TRUE(MenuOpensOnRightClick()) << "the icon manager's menu did not open";

  // Shown again (a display change), it goes back below.
  background.Position(DisplayMode::Main);
  EXPECT_TRUE(test::Eventually([&] { return static_cast<bool>(BelowTheIcons()); })) << BelowTheIcons();
  if (menuSeen) {
    EXPECT_TRUE(MenuOpensOnRightClick()) << "the icon manager's menu did not open after the window was shown again";
  }
}

INSTANTIATE_TEST_SUITE_P(IconManagers, IconManagerTest,
                         ::testing::Values(Case{Kind::Compositing, true}, Case{Kind::Compositing, false},
                                           Case{Kind::OpenboxPanel, true}, Case{Kind::OpenboxPanel, false},
                                           Case{Kind::OpenboxPanel, true, Icons::PcmanfmQt},
                                           Case{Kind::OpenboxPanel, false, Icons::PcmanfmQt},
                                           Case{Kind::OpenboxPanel, true, Icons::Caja},
                                           Case{Kind::OpenboxPanel, false, Icons::Caja}),
                         CaseName);

// A still picture is handed to the icon manager's own background setting; the user's own comes back
// when the picture is cleared, when the program ends, and at the next start after a crash.
class IconManagerPictureTest : public IconManagerTest {};

TEST_P(IconManagerPictureTest, APictureShowsThroughTheIconManagerAndTheUsersBackgroundComesBack) {
  const std::string users = UserSetting();
  ASSERT_EQ(users.find('?'), std::string::npos) << users;
  const auto usersBackgroundIsBack = [&] {
    return UserSetting() == users && Near(probe_->Pixel(kSpotX, kSpotY), kUsersColour);
  };
  std::vector<std::uint8_t> teal(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (std::size_t i = 0; i < teal.size(); i += 3) std::copy(kTeal.begin(), kTeal.end(), teal.begin() + i);
  const platform::BgrImage picture{teal.data(), kWidth, kHeight, static_cast<std::size_t>(kWidth) * 3, 3};

  fs::path kept;
  {
    auto desktop = platform::OpenDesktop();
    ASSERT_TRUE(desktop);
    BackgroundWindow background(*desktop);
    background.Create();
    background.Position(DisplayMode::Main);
    ASSERT_TRUE(desktop->DrawFrame({0, 0, kWidth, kHeight}, picture));
    EXPECT_TRUE(test::Eventually([&] { return Near(probe_->Pixel(kSpotX, kSpotY), kTeal); }, 15s))
        << "the screen shows " << Show(probe_->Pixel(kSpotX, kSpotY)) << "\n"
        << session_->Log();
    EXPECT_NE(UserSetting(), users);
    EXPECT_TRUE(fs::exists(KeptFile()));

    // Cleared: the user's background, and nothing kept any more.
    background.Invalidate();
    background.Hide();
    EXPECT_TRUE(test::Eventually(usersBackgroundIsBack, 15s)) << Show(probe_->Pixel(kSpotX, kSpotY));
    EXPECT_TRUE(test::Eventually([&] { return !fs::exists(KeptFile()); }));

    // Shown again, then the program ends.
    background.Position(DisplayMode::Main);
    ASSERT_TRUE(desktop->DrawFrame({0, 0, kWidth, kHeight}, picture));
    ASSERT_TRUE(test::Eventually([&] { return Near(probe_->Pixel(kSpotX, kSpotY), kTeal); }, 15s));
    // What a crash would leave behind, for the next start below.
    kept = home_.path() / "kept-at-crash.json";
    fs::copy_file(KeptFile(), kept);
  }
  EXPECT_TRUE(test::Eventually(usersBackgroundIsBack, 15s)) << "after the end: " << Show(probe_->Pixel(kSpotX, kSpotY));
  EXPECT_FALSE(fs::exists(KeptFile())) << "removed before the program ended";

  // A crash: our picture still set, the user's values still kept. The next start puts them back.
  ASSERT_TRUE(SetOursAsACrashLeavesThem());
  fs::copy_file(kept, KeptFile());
  auto next = platform::OpenDesktop();
  ASSERT_TRUE(next);
  EXPECT_TRUE(test::Eventually(usersBackgroundIsBack, 15s)) << "at the next start";
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(KeptFile()); }));
}

INSTANTIATE_TEST_SUITE_P(IconManagers, IconManagerPictureTest,
                         ::testing::Values(Case{Kind::Compositing, true}, Case{Kind::OpenboxPanel, true},
                                           Case{Kind::OpenboxPanel, true, Icons::PcmanfmQt},
                                           Case{Kind::OpenboxPanel, true, Icons::Caja}),
                         CaseName);

// The picture format handed to icon managers: 24-bit rows bottom first, padded to 4 bytes.
TEST(IconManagerBmpTest, RowsAreBottomFirstAndPadded) {
  const std::uint8_t pixels[] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0,  // top row
                                 10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0};
  const auto file = platform::linux_desktop::EncodeBmp(pixels, 3, 2, 12);
  ASSERT_EQ(file.size(), 54u + 2 * 12);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[28], 24);
  const std::vector<std::uint8_t> bottom(file.begin() + 54, file.begin() + 66);
  EXPECT_EQ(bottom, (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0}));
  EXPECT_EQ(file[66], 1);
}

// The settings tools run bounded: what they print, a failure as nothing, a tool that hangs or
// floods us ended (within the test's own deadline).
TEST(IconManagerToolTest, ToolsAreRunWithoutAShellAndBounded) {
  using platform::linux_desktop::RunTool;
  EXPECT_EQ(RunTool({"/bin/echo", "a b;$(x)"}, 5s), "a b;$(x)\n") << "arguments reach it as they are";
  EXPECT_EQ(RunTool({"/bin/false"}, 5s), std::nullopt);
  EXPECT_EQ(RunTool({"/nonexistent/tool"}, 5s), std::nullopt);
  EXPECT_EQ(RunTool({"/bin/sleep", "30"}, 300ms), std::nullopt);
  EXPECT_EQ(RunTool({"/usr/bin/yes"}, 20s, 4096), std::nullopt);
}

}  // namespace
}  // namespace quor
