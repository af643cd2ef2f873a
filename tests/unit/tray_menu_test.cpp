/*
 * Checks the tray menu as plain data, the commands chosen from it, the timed change of wallpaper
 * and the presence of the icon in a tray. The first tests fill a TrayMenuState by hand and look at
 * the tree BuildTrayMenu returns. The command tests close the loop: a state is read from a real
 * Wallpaper over fakes, a menu is built from it, HandleTrayCommand acts on that menu, and the next
 * menu must show the result. A wallpaper's command number is an offset into the menu's own
 * wallpaper list, so a number means something only together with the menu it came from.
 */
#include "app/tray_menu.h"

#include "app/rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "net/network_manager.h"
#include "stats/stats_reporter.h"
#include "support/library_fixture.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

using ::testing::ElementsAre;
namespace cmd = tray_command;

// The light variant keeps the name and differs in path: Record("Aurora", Live, true) gets
// "/w/Aurora-light", its dark partner "/w/Aurora". Tests can therefore tell the two apart by path
// or by the light flag, not by name.
WallpaperInfo Record(const std::string& name, WallpaperType type, bool light = false, const std::string& file = "") {
  WallpaperInfo info;
  info.name = name;
  info.type = type;
  info.light = light;
  info.path = "/w/" + (file.empty() ? name + (light ? "-light" : "") : file);
  return info;
}

// Searches one level only, so submenus need a nested call on children. The result refers into the
// given vector: with a menu built in the same expression it must be used or copied before that
// expression ends. An absent label throws, which fails the test at once instead of reading a wrong
// item.
const MenuItem& Find(const std::vector<MenuItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label) return item;
  }
  throw std::runtime_error("no menu item " + label);
}

// Separators come out as "--" whatever their label, so one ElementsAre checks both the order of
// entries and the grouping.
std::vector<std::string> Labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> labels;
  for (const auto& item : items) labels.push_back(item.kind == MenuItem::Kind::Separator ? "--" : item.label);
  return labels;
}

// With an empty state the menu still has its full frame: unusable entries are disabled or grayed
// rather than left out, so positions such as modes[3] stay put. The dark, main monitor and not
// paused choices are what the default state amounts to.
TEST(TrayMenuTest, NothingAnywhere) {
  const TrayMenu menu = BuildTrayMenu({});
  EXPECT_THAT(Labels(menu.items), ElementsAre("Active wallpaper: Not set", "--", "Wallpapers", "--", "Clear active wallpaper",
                                              "Pause", "Change wallpaper every", "Display modes", "More ...", "--",
                                              "Exit"));
  EXPECT_FALSE(Find(menu.items, "Pause").checked);
  EXPECT_TRUE(Find(BuildTrayMenu({.userPaused = true}).items, "Pause").checked) << "checked while the user pauses";
  EXPECT_EQ(menu.items[0].state, MenuItemState::Disabled);
  const auto& wallpapers = Find(menu.items, "Wallpapers").children;
  EXPECT_THAT(Labels(wallpapers), ElementsAre("No wallpapers available", "Download more Wallpapers...",
                                              "Add a wallpaper from a file\u2026"));
  EXPECT_EQ(wallpapers[0].state, MenuItemState::Disabled);
  EXPECT_EQ(Find(menu.items, "Clear active wallpaper").state, MenuItemState::Grayed);
  const auto& modes = Find(menu.items, "Display modes").children;
  EXPECT_THAT(Labels(modes), ElementsAre("Dark", "Light", "--", "Main monitor", "Span", "Mirror"));
  EXPECT_EQ(modes[1].state, MenuItemState::Disabled) << "no light variant";
  EXPECT_TRUE(modes[3].checked);
  // Radio must be set on exactly the commands of this submenu; its separator is the one item that
  // is not a command and must not carry it.
  for (const auto& mode : modes) EXPECT_EQ(mode.radio, mode.kind == MenuItem::Kind::Command) << mode.label;
  EXPECT_FALSE(Find(menu.items, "Exit").radio);
  const auto& more = Find(menu.items, "More ...").children;
  EXPECT_THAT(Labels(more), ElementsAre("Create your own wallpaper using Tessary", "Terms &&& conditions", "Privacy policy",
                                        "Start on login", "Quor: v0.0.32 - f259414b"));
}

// Seven records go in and six entries come out, because the two Auroras share one. The rest of the
// test follows from that: numbering, check mark and variant modes all have to treat the pair as a
// single wallpaper.
TEST(TrayMenuTest, EveryListWithVariantsAsOneCheckedEntry) {
  TrayMenuState state;
  const WallpaperInfo darkAurora = Record("Aurora", WallpaperType::Live);
  const WallpaperInfo lightAurora = Record("Aurora", WallpaperType::Live, true);
  state.localFiles = {Record("Local", WallpaperType::Live)};
  state.library = {darkAurora, lightAurora, Record("Moss", WallpaperType::Image), Record("Dunes", WallpaperType::Video),
                   Record("Boreal", WallpaperType::Live)};
  state.developmentBuilds = {Record("proj", WallpaperType::Live)};
  state.current = lightAurora;
  state.hasConfig = true;
  state.mode = DisplayMode::Span;
  state.startWithSystem = true;
  // Holds references to the two local records, so the state must not outlive them. A name without
  // a partner gives nullopt, which is how an entry ends up without a light mode.
  state.findOtherVariant = [&](const WallpaperInfo& info) -> std::optional<WallpaperInfo> {
    if (info.name == "Aurora") return info.light ? darkAurora : lightAurora;
    return std::nullopt;
  };
  const TrayMenu menu = BuildTrayMenu(state);

  const MenuItem& active = menu.items[0];
  EXPECT_EQ(active.label, "Active wallpaper: Aurora");
  EXPECT_EQ(active.children[0].command, cmd::kConfigure);
  EXPECT_EQ(active.children[0].state, MenuItemState::Enabled);

  const auto& wallpapers = Find(menu.items, "Wallpapers").children;
  EXPECT_THAT(Labels(wallpapers), ElementsAre("Local", "--", "Live", "Image", "Video", "--", "proj", "--",
                                              "Download more Wallpapers...", "Add a wallpaper from a file\u2026"));
  const auto& live = Find(wallpapers, "Live").children;
  EXPECT_THAT(Labels(live), ElementsAre("Aurora", "Boreal"));
  EXPECT_TRUE(live[0].checked) << "its light variant is current";
  // Numbers run in menu order, not library order: Local 0, Aurora 1, Boreal 2, Moss 3, Dunes 4,
  // proj 5. Boreal comes last in the library but is grouped with the live ones, ahead of Moss.
  EXPECT_EQ(live[0].command, cmd::kFirstWallpaper + 1);
  EXPECT_EQ(menu.wallpapers.size(), 6u);
  // The dark record stands for the pair even while the light one is current, so choosing the entry
  // applies the dark variant.
  EXPECT_EQ(menu.wallpapers[1].path, darkAurora.path);
  EXPECT_EQ(Find(wallpapers, "proj").command, cmd::kFirstWallpaper + 5);

  const auto& modes = Find(menu.items, "Display modes").children;
  EXPECT_FALSE(modes[0].checked);
  EXPECT_TRUE(modes[1].checked);
  EXPECT_EQ(modes[1].state, MenuItemState::Enabled);
  EXPECT_TRUE(Find(modes, "Span").checked);
  EXPECT_TRUE(Find(Find(menu.items, "More ...").children, "Start on login").checked);

  // The first child depends on the type of the current wallpaper: an image offers to become the
  // system picture, a live one its configuration. A video has neither, so the whole entry is
  // disabled.
  state.current = Record("Moss", WallpaperType::Image);
  EXPECT_EQ(BuildTrayMenu(state).items[0].children[0].command, cmd::kSetSystemPicture);
  state.current = Record("Dunes", WallpaperType::Video);
  EXPECT_EQ(BuildTrayMenu(state).items[0].state, MenuItemState::Disabled);
  state.current = Record("Boreal", WallpaperType::Live);
  state.hasConfig = false;
  EXPECT_EQ(BuildTrayMenu(state).items[0].children[1].state, MenuItemState::Disabled);
}

// "--next" and "--previous" go through the wallpapers in the order the menu shows them
// (the type submenus in place), from the checked one, wrapping around.
TEST(TrayMenuTest, NeighboursFollowTheMenusOrderAndWrap) {
  TrayMenuState state;
  const WallpaperInfo darkAurora = Record("Aurora", WallpaperType::Live);
  const WallpaperInfo lightAurora = Record("Aurora", WallpaperType::Live, true);
  // Library order (by name) differs from the menu's: the menu groups by type.
  state.localFiles = {Record("Local", WallpaperType::Live)};
  // The menu order here is Local, Aurora, Cedar, Boreal, proj. Walking the library by name would
  // put Boreal before Cedar, so the Aurora, Cedar and Boreal cases would fail if the type groups
  // were ignored.
  state.library = {darkAurora, lightAurora, Record("Boreal", WallpaperType::Image), Record("Cedar", WallpaperType::Live)};
  state.developmentBuilds = {Record("proj", WallpaperType::Live)};
  state.findOtherVariant = [&](const WallpaperInfo& info) -> std::optional<WallpaperInfo> {
    if (info.name == "Aurora") return info.light ? darkAurora : lightAurora;
    return std::nullopt;
  };
  struct Case {
    std::string current;  // "" for none; "Aurora-light" for the light variant
    int step;
    std::string expected;
  };
  // With nothing checked, a step forward starts at the first entry and a step back at the last.
  // Both ends wrap: proj forward gives Local, and Local back gives proj.
  const std::vector<Case> cases{
      {"", 1, "Local"},          {"", -1, "proj"},           {"Local", 1, "Aurora"},
      {"Aurora", 1, "Cedar"},    {"Aurora-light", 1, "Cedar"}, {"Cedar", 1, "Boreal"},
      {"Boreal", 1, "proj"},     {"proj", 1, "Local"},        {"Local", -1, "proj"},
      {"Boreal", -1, "Cedar"},   {"Cedar", -1, "Aurora"},
  };
  for (const auto& c : cases) {
    state.current = {};
    if (c.current == "Aurora-light") {
      state.current = lightAurora;
    } else if (!c.current.empty()) {
      // Boreal gets the type Live here although the library holds it as an image. Its path is
      // "/w/Boreal" either way, so the case passes only if the type plays no part in finding the
      // checked entry.
      state.current = Record(c.current, WallpaperType::Live);
    }
    const auto next = NeighbourInMenu(BuildTrayMenu(state), c.step);
    ASSERT_TRUE(next.has_value()) << c.current;
    EXPECT_EQ(next->name, c.expected) << c.current << " " << c.step;
    EXPECT_FALSE(next->light) << "the entry the menu shows";
  }
  // An empty menu has to give no neighbour instead of wrapping around a count of zero, while a
  // single entry is its own neighbour in both directions.
  EXPECT_EQ(NeighbourInMenu(BuildTrayMenu({}), 1), std::nullopt);
  TrayMenuState one;
  one.library = {Record("Only", WallpaperType::Image)};
  one.current = one.library[0];
  EXPECT_EQ(NeighbourInMenu(BuildTrayMenu(one), 1)->name, "Only");
  EXPECT_EQ(NeighbourInMenu(BuildTrayMenu(one), -1)->name, "Only");
}

// Runs commands against a real Wallpaper with two installed packages: Aurora with a light variant,
// Boreal without. Page opening, exit and login start are replaced by lambdas that record into the
// members below, so nothing outside the test folder is touched by them.
class TrayCommandTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    stats_.Initialize("https://stats.test", "u");
    WritePackage("aurora", test::LiveManifest("Aurora", "a.unx", "a-light.unx"));
    WritePackage("boreal", test::LiveManifest("Boreal", "b.unx"));
    // Their runner is on disk already, so they apply at once.
    std::filesystem::create_directories(dataFolder_ / "Runners" / "2.3.1");
    test::WriteFile(dataFolder_ / "Runners" / "2.3.1" / "lw-runner", "");
    // Initialize receives pointers to members of this fixture, so those must stay alive as long as
    // wallpaper_ uses them; they are declared before it and thus destroyed after it.
    wallpaper_.Initialize({.background = &background_, .launcher = &launcher_, .statistics = &stats_,
                           .subscriptions = &hub_, .network = &network_});
    actions_.openPage = [this](const std::string& address) { pages_.push_back(address); };
    actions_.exit = [this] { ++exits_; };
    actions_.isStartWithSystemEnabled = [this] { return startWithSystem_; };
    actions_.enableStartWithSystem = [this] { return startWithSystem_ = true; };
    // Assigns false and then negates it, so the action reports success with true just as the
    // enabling one does.
    actions_.disableStartWithSystem = [this] { return !(startWithSystem_ = false); };
  }
  TrayMenu Menu() { return BuildTrayMenu(ReadTrayMenuState(wallpaper_, startWithSystem_)); }
  // Builds a fresh menu for each command, as an earlier command may have changed the state. A
  // number taken from Pick stays right only while the list of wallpapers keeps its order.
  void Choose(int command) {
    const TrayMenu menu = Menu();
    HandleTrayCommand(command, menu, wallpaper_, &stats_, actions_);
  }
  // Gives 0 for an unknown name, a number that HandleTrayCommand ignores. A misspelt name thus
  // does nothing, and shows up only in the expectations that follow.
  int Pick(const std::string& name) {
    const TrayMenu menu = Menu();
    for (std::size_t i = 0; i < menu.wallpapers.size(); ++i) {
      if (menu.wallpapers[i].name == name) return cmd::kFirstWallpaper + static_cast<int>(i);
    }
    return 0;
  }

  test::FakeHttpsClient https_;
  StatsReporter stats_{&https_};
  test::FakeBackground background_;
  test::FakeLauncher launcher_;
  NetworkManager network_;
  SubscriptionHub hub_{[](const std::string&) {}};
  Wallpaper wallpaper_;
  TrayActions actions_;
  std::vector<std::string> pages_;
  int exits_ = 0;
  bool startWithSystem_ = false;
};

TEST_F(TrayCommandTest, DarkAndLightSwitchVariantsAndDarkRestartsADarkWallpaper) {
  Choose(Pick("Aurora"));
  EXPECT_FALSE(wallpaper_.CurrentWallpaper().light);
  Choose(cmd::kLight);
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().light);
  Choose(cmd::kDark);
  EXPECT_FALSE(wallpaper_.CurrentWallpaper().light);
  // A restart of the same wallpaper leaves CurrentWallpaper unchanged, so the number of launches
  // is the only trace of it.
  const std::size_t launches = launcher_.launches.size();
  Choose(cmd::kDark);
  EXPECT_EQ(launcher_.launches.size(), launches + 1) << "restarted";

  Choose(Pick("Boreal"));
  const TrayMenu menu = Menu();
  EXPECT_EQ(Find(Find(menu.items, "Display modes").children, "Light").state, MenuItemState::Disabled);
  const std::size_t before = launcher_.launches.size();
  Choose(cmd::kLight);
  EXPECT_EQ(launcher_.launches.size(), before) << "no light variant: nothing happens";
}

TEST_F(TrayCommandTest, LinksStartWithSystemExitAndNothing) {
  Choose(cmd::kPrivacy);
  Choose(cmd::kDownloadMore);
  EXPECT_EQ(pages_.size(), 2u);
  EXPECT_THAT(https_.EventNames(), ElementsAre("link-clicked", "link-clicked"));

  Choose(cmd::kStartWithSystem);
  EXPECT_TRUE(startWithSystem_);
  EXPECT_TRUE(Find(Find(Menu().items, "More ...").children, "Start on login").checked);
  Choose(cmd::kStartWithSystem);
  EXPECT_FALSE(startWithSystem_);

  // Neither number names an entry: 0 is no command, and 99 lies far beyond the two wallpapers.
  // Both must leave the current path empty instead of reading past the list.
  Choose(0);
  Choose(cmd::kFirstWallpaper + 99);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, std::filesystem::path());
  Choose(cmd::kExit);
  EXPECT_EQ(exits_, 1);
}

// The menu sets the rotation; the clock counts only play time, starts afresh on a choice
// of the user's, and changes to the next wallpaper of the menu (or a random other one).
TEST_F(TrayCommandTest, TheWallpaperChangesOnItsOwnAsTheMenuSetsItAndPausesStopTheClock) {
  Choose(cmd::kRotateFirst);  // 5 minutes
  // Copied, not bound by reference, because the menu it comes from is gone after this statement.
  const auto every = Find(Menu().items, "Change wallpaper every").children;
  EXPECT_TRUE(Find(every, "5 minutes").checked);
  EXPECT_FALSE(Find(every, "Never").checked);
  EXPECT_EQ(ReadRotationRules(LoadSettings()).everyMinutes, 5);

  test::FakeShell shell;
  WallpaperRotation rotation(shell, wallpaper_, std::chrono::minutes(2));
  rotation.Start();
  Choose(Pick("Aurora"));
  // Each tick must post exactly one successor, also while paused or set to never; otherwise a
  // later change of the setting would find no clock running.
  const auto tick = [&] { ASSERT_EQ(shell.RunPosted().size(), 1u); };
  tick();  // the clock starts for Aurora
  tick();  // 2 minutes
  wallpaper_.SetPaused(PauseCause::User, true);
  tick();  // paused: not counted
  tick();
  wallpaper_.SetPaused(PauseCause::User, false);
  tick();  // 4 minutes
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Aurora");
  tick();  // 6 minutes: the next one
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Boreal");

  Choose(cmd::kRotateShuffle);
  EXPECT_TRUE(ReadRotationRules(LoadSettings()).shuffle);
  // The first tick only starts the clock for Boreal, as it did for Aurora, and three more add 2
  // minutes each: 6 is past the limit of 5. With two wallpapers the random other one can only be
  // Aurora, so the result is certain.
  for (int i = 0; i < 4; ++i) tick();  // 6 minutes of Boreal: a random other one
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Aurora");

  Choose(cmd::kRotateFirst + 4);  // never
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Aurora");
  rotation.Stop();
  shell.RunPosted();  // the tick already posted finds the rotation stopped
  EXPECT_TRUE(shell.RunPosted().empty()) << "stopped: no more ticks";
}

// Zero minutes means never. The two values are read independently of each other, and one of the
// wrong type is dropped, not converted: "15" gives 0 and "yes" gives false. Negative and huge
// numbers such as 1e12 also fall back to 0, whereas a fraction like 0.1 is kept.
TEST(RotationRulesTest, MissingOrMistypedMeansNeverInOrder) {
  struct Case {
    nlohmann::json settings;
    double minutes;
    bool shuffle;
  };
  for (const Case& c : {Case{nlohmann::json::object(), 0, false}, Case{{{"rotation", {{"everyMinutes", 15}}}}, 15, false},
                        Case{{{"rotation", {{"everyMinutes", 0.1}, {"shuffle", true}}}}, 0.1, true},
                        Case{{{"rotation", {{"everyMinutes", "15"}, {"shuffle", "yes"}}}}, 0, false},
                        Case{{{"rotation", {{"everyMinutes", -1}}}}, 0, false},
                        Case{{{"rotation", {{"everyMinutes", 1e12}}}}, 0, false}, Case{{{"rotation", 5}}, 0, false}}) {
    SCOPED_TRACE(c.settings.dump());
    const RotationRules rules = ReadRotationRules(c.settings);
    EXPECT_EQ(rules.everyMinutes, c.minutes);
    EXPECT_EQ(rules.shuffle, c.shuffle);
  }
}

// The panel comes after the program (at login), goes and comes back (a restart): the line
// about running without a tray is written once, at start, and the welcome balloon of a first
// run is shown when the icon first sits in a tray, never twice.
TEST(TrayPresenceTest, WithoutATrayAtStartTheLineIsLoggedOnceAndTheBalloonWaitsForTheTray) {
  const std::string noTray = "No system tray on this desktop: running without the icon\n";
  struct Case {
    const char* name;
    bool firstRun;
    std::vector<bool> states;  // the first at start
    int balloons;
    bool noTrayLine;
  };
  // In the second case the first state logs the line, the third shows the balloon, and the loss
  // and return after that add neither. In the first case the tray is lost later, which must not
  // log the line, since only the state at start counts.
  for (const Case& c : {Case{"tray at start", true, {true, false, true}, 1, false},
                        Case{"panel after the program", true, {false, false, true, false, true}, 1, true},
                        Case{"no tray ever", true, {false}, 0, true},
                        Case{"not a first run", false, {false, true}, 0, true}}) {
    SCOPED_TRACE(c.name);
    DebugLogCapture log;
    int balloons = 0;
    // An empty function tells TrayPresence that this is not a first run, so it must be tested
    // before it is called.
    TrayPresence presence(c.firstRun ? std::function<void()>([&] { ++balloons; }) : nullptr);
    for (const bool inTray : c.states) presence.Update(inTray);
    EXPECT_EQ(balloons, c.balloons);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), noTray), c.noTrayLine ? 1 : 0);
    EXPECT_EQ(presence.InTray(), c.states.back());
  }
}

}  // namespace
}  // namespace quor
