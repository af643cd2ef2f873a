// The pause rules: what the settings say, which programs count as running, what the power
// supply says, and a watch that reports each cause once as it starts and ends.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/system_state.h"
#include "support/temp_dir.h"
#include "wallpaper/occlusion.h"
#include "wallpaper/pause_watch.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing or mistyped value falls back to its own default, without spoiling its neighbours:
// battery pausing on, and no programs.
TEST(PauseRulesTest, SettingsAreReadWithDefaultsForWhatIsMissingOrMistyped) {
  struct Case {
    json document;
    bool onBattery;
    std::vector<std::string> programs;
  };
  // In the last case the number, the empty string and the null are dropped from the list, while
  // "steam" and "Game.exe" stay in order and keep their case.
  for (const Case& c : {
           Case{json::object(), true, {}},
           Case{json::array(), true, {}},
           Case{{{"pauseRules", "no"}}, true, {}},
           Case{{{"pauseRules", {{"onBattery", false}}}}, false, {}},
           Case{{{"pauseRules", {{"onBattery", "false"}, {"programs", "steam"}}}}, true, {}},
           Case{{{"pauseRules", {{"programs", {"steam", 3, "", nullptr, "Game.exe"}}}}}, true, {"steam", "Game.exe"}},
       }) {
    const PauseRules rules = PauseRules::FromSettings(c.document);
    EXPECT_EQ(rules.onBattery, c.onBattery) << c.document.dump();
    EXPECT_EQ(rules.programs, c.programs) << c.document.dump();
  }
  json many = {{"pauseRules", {{"programs", json::array()}}}};
  for (int i = 0; i < 1000; ++i) many["pauseRules"]["programs"].push_back("p" + std::to_string(i));
  many["pauseRules"]["programs"].push_back(std::string(300, 'x'));
  // 1001 names go in and 256 are kept, so a huge settings file cannot make each look at the
  // programs arbitrarily long.
  EXPECT_EQ(PauseRules::FromSettings(many).programs.size(), 256u) << "bounded";
}

TEST(PauseRulesTest, ListedProgramsMatchWithoutCaseOrExeAndAsLinuxShortensThem) {
  struct Case {
    std::vector<std::string> listed, running;
    bool matches;
  };
  // Linux keeps at most 15 characters of a process name, so the 24 of "averyverylongprogramname"
  // are seen as "averyverylongpr". Shorter names must match in full: "game" and "gamescope" differ
  // in both directions.
  for (const Case& c : {
           Case{{"steam"}, {"bash", "steam"}, true},
           Case{{"Game.EXE"}, {"game.exe"}, true},
           Case{{"game"}, {"GAME.exe"}, true},
           Case{{"game.exe"}, {"game"}, true},
           Case{{"gamescope"}, {"game"}, false},
           Case{{"game"}, {"gamescope"}, false},
           Case{{"averyverylongprogramname"}, {"averyverylongpr"}, true},
           Case{{}, {"steam"}, false},
           Case{{"steam"}, {}, false},
       }) {
    EXPECT_EQ(AnyListedProgramRuns(c.listed, c.running), c.matches) << c.listed.front() << " / " << c.running.size();
  }
  std::string self;
  // The kernel's own name for this process, already shortened if it is long, which must turn up in
  // the real list of running programs.
  std::getline(std::ifstream("/proc/self/comm"), self);
  EXPECT_TRUE(AnyListedProgramRuns({self}, platform::RunningProgramNames())) << "this very process, " << self;
}

// Builds folders like those Linux keeps for power supplies. The answer has three values: true on
// battery, false on outside power, and none when the machine has no battery of its own.
TEST(PauseRulesTest, PowerSupplyFoldersTellBatteryFromMains) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;  // mains: "1"/"0"
    const char* status;  // battery
    const char* scope = "";
  };
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    std::optional<bool> onBattery;
  };
  // The supply's online value outweighs the battery's status: unplugged with a "Full" battery is
  // still on battery, and USB power that is online counts as plugged in even while the battery
  // discharges. A battery with scope "Device" belongs to an accessory and is ignored.
  for (const Case& c : {
           Case{"nothing: a desktop machine", {}, std::nullopt},
           Case{"plugged in, charging", {{"AC", "Mains", "1", ""}, {"BAT0", "Battery", "", "Charging"}}, false},
           Case{"unplugged", {{"AC", "Mains", "0", ""}, {"BAT0", "Battery", "", "Discharging"}}, true},
           Case{"unplugged with a full battery", {{"AC", "Mains", "0", ""}, {"BAT0", "Battery", "", "Full"}}, true},
           Case{"a battery alone, discharging", {{"BAT1", "Battery", "", "Discharging"}}, true},
           Case{"a mouse's battery on a desktop", {{"hid-mouse", "Battery", "", "Discharging", "Device"}}, std::nullopt},
           Case{"USB power", {{"usb", "USB", "1", ""}, {"BAT0", "Battery", "", "Discharging"}}, false},
       }) {
    test::TempDir root;
    for (const Supply& s : c.supplies) {
      const fs::path folder = root.path() / s.name;
      fs::create_directories(folder);
      std::ofstream(folder / "type") << s.type << "\n";
      // An empty field writes no file at all, so the reader also meets folders where an entry is
      // absent. Each stream is a temporary, closed and flushed at the end of its statement.
      if (*s.online) std::ofstream(folder / "online") << s.online << "\n";
      if (*s.status) std::ofstream(folder / "status") << s.status << "\n";
      if (*s.scope) std::ofstream(folder / "scope") << s.scope << "\n";
    }
    EXPECT_EQ(platform::OnBatteryPower(root.path()), c.onBattery) << c.what;
  }
}

TEST(PauseRulesTest, FullscreenApplicationsCoverTheMonitorsTheWallpaperShowsOn) {
  // Two monitors side by side; the primary on the right.
  const MonitorLayout layout{.monitors = {Rect{0, 0, 1280, 1024}, Rect{1280, 0, 3200, 1080}},
                             .primaryWidth = 1920,
                             .primaryHeight = 1080,
                             .primaryLeft = 1280,
                             .primaryTop = 0,
                             .virtualScreen = Rect{0, 0, 3200, 1080}};
  // Rect holds left, top, right and bottom, so the primary from 1280 to 3200 is 1920 wide.
  const ScreenWindow onLeft{.frame = Rect{0, 0, 1280, 1024}};
  const ScreenWindow onPrimary{.frame = Rect{1280, 0, 3200, 1080}};
  const ScreenWindow maximized{.frame = Rect{1280, 30, 3200, 1080}};  // below a panel
  const ScreenWindow desktop{.frame = Rect{0, 0, 3200, 1080}, .desktop = true};
  ScreenWindow minimized = onPrimary;
  minimized.visible = false;
  ScreenWindow translucent = onPrimary;
  translucent.translucent = true;
  struct Case {
    const char* what;
    DisplayMode mode;
    std::vector<ScreenWindow> windows;
    bool anyMonitor, covers;
  };
  // Windows are listed from the top down, so one listed after the desktop is hidden and does not
  // count. In Main the primary must be covered, in Span and Mirror both monitors, unless
  // anyMonitor makes a single one enough. The maximized window starts at 30 and leaves a strip of
  // the wallpaper visible.
  for (const Case& c : {
           Case{"nothing open", DisplayMode::Main, {desktop}, false, false},
           Case{"the primary, in Main", DisplayMode::Main, {onPrimary, desktop}, false, true},
           Case{"the other monitor, in Main", DisplayMode::Main, {onLeft, desktop}, false, false},
           Case{"the other monitor, any monitor asked", DisplayMode::Main, {onLeft, desktop}, true, true},
           Case{"one of two, in Span", DisplayMode::Span, {onPrimary, desktop}, false, false},
           Case{"both, in Mirror", DisplayMode::Mirror, {onLeft, onPrimary, desktop}, false, true},
           Case{"maximized below a panel", DisplayMode::Main, {maximized, desktop}, false, false},
           Case{"minimized", DisplayMode::Main, {minimized, desktop}, false, false},
           Case{"see-through", DisplayMode::Main, {translucent, desktop}, false, false},
           Case{"below the desktop", DisplayMode::Main, {desktop, onPrimary}, false, false},
       }) {
    EXPECT_EQ(FullscreenCovers(c.mode, layout, c.windows, c.anyMonitor), c.covers) << c.what;
  }
  EXPECT_EQ(PauseRules::FromSettings({{"pauseRules", {{"fullscreen", "all"}}}}).fullscreen, PauseRules::Fullscreen::All);
  EXPECT_EQ(PauseRules::FromSettings({{"pauseRules", {{"fullscreen", "off"}}}}).fullscreen, PauseRules::Fullscreen::Off);
  // A number is not a valid choice, so the default, Monitor, applies.
  EXPECT_EQ(PauseRules::FromSettings({{"pauseRules", {{"fullscreen", 1}}}}).fullscreen, PauseRules::Fullscreen::Monitor);
  EXPECT_FALSE(PauseRules::FromSettings({{"pauseRules", {{"blanked", false}}}}).blanked);
}

TEST(PauseWatchTest, EachCauseIsReportedOnceWhenItStartsAndOnceWhenItEnds) {
  // Atomic because the watch's own thread may read it while the test changes it; the other shared
  // values are guarded by mutex.
  std::atomic<bool> battery = false;
  std::vector<std::string> running{"bash"};
  PauseRules rules{.onBattery = true, .programs = {"steam"}};
  std::mutex mutex;
  std::vector<std::pair<PauseCause, bool>> reports;
  int programLooks = 0;
  {
    // The inner scope destroys the watch before reports is compared, so nothing can add to the
    // list by then.
    PauseWatch watch(
        {.rules = [&] {
           std::lock_guard lock(mutex);
           return rules;
         },
         .onBattery = [&] { return std::optional<bool>(battery.load()); },
         .programs =
             [&] {
               std::lock_guard lock(mutex);
               ++programLooks;
               return running;
             }},
        [&](PauseCause cause, bool on) {
          std::lock_guard lock(mutex);
          reports.emplace_back(cause, on);
        },
        std::chrono::hours(1));  // only the first look comes from its thread
    // Runs beside the thread's first look; whichever comes first reports the four starting states,
    // and the other finds no change.
    watch.Check();
    battery = true;
    watch.Check();
    watch.Check();
    {
      std::lock_guard lock(mutex);
      running.push_back("steam");
    }
    watch.Check();
    battery = false;
    watch.Check();
    battery = true;
    watch.Check();
    // Rules turned off end their causes; with no program listed the list is not read.
    {
      std::lock_guard lock(mutex);
      // Both causes are on at this point, so the next check must end both, although the battery is
      // in use and steam still runs.
      rules = {.onBattery = false, .programs = {}};
      programLooks = 0;
    }
    watch.Check();
    // Declared after the watch and so released before the watch is destroyed, which leaves the
    // mutex free for its callbacks.
    std::lock_guard lock(mutex);
    EXPECT_EQ(programLooks, 0);
  }
  using C = PauseCause;
  // The first four entries are the starting states, each reported once as off. Battery then
  // starts, steam starts, battery ends and starts again, and turning the rules off ends both,
  // battery first. The repeated check adds nothing.
  const std::vector<std::pair<C, bool>> expected{{C::Blanked, false}, {C::Fullscreen, false}, {C::Battery, false}, {C::Program, false}, {C::Battery, true},
                                                 {C::Program, true},  {C::Battery, false}, {C::Battery, true},
                                                 {C::Battery, false}, {C::Program, false}};
  EXPECT_EQ(reports, expected);
}

}  // namespace
}  // namespace quor
