/*
 * Turns the controller's state into a menu described as plain data, and carries out the command
 * chosen from it. ReadTrayMenuState takes the snapshot, BuildTrayMenu lays out the items and
 * numbers the wallpapers, and HandleTrayCommand maps a number back to its wallpaper, so it needs
 * the same menu the command was chosen from. NeighbourInMenu walks that data to find the wallpaper
 * before or after the checked one. TrayPresence stands apart: it follows the icon entering and
 * leaving a tray.
 */
#include "app/tray_menu.h"

#include <algorithm>
#include <utility>

#include "app/own_wallpapers.h"
#include "app/rotation.h"
#include "crash/crash_reporter.h"
#include "common/debug_log.h"
#include "common/product.h"
#include "common/text.h"
#include "platform/system.h"
#include "quor/build_config.h"
#include "settings/settings.h"
#include "stats/stats_reporter.h"
#include "wallpaper/wallpaper.h"

namespace quor {

namespace {

MenuItem Command(std::string label, int command, bool checked = false,
                 MenuItemState state = MenuItemState::Enabled) {
  MenuItem item;
  item.label = std::move(label);
  item.command = command;
  item.checked = checked;
  item.state = state;
  return item;
}

// The commands of `items` as radio items.
std::vector<MenuItem> Radio(std::vector<MenuItem> items) {
  // Separators and submenus keep radio false, so a separator in the list still ends one run of
  // choices and starts the next.
  for (MenuItem& item : items) item.radio = item.kind == MenuItem::Kind::Command;
  return items;
}

MenuItem Separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::Separator;
  return item;
}

MenuItem Submenu(std::string label, std::vector<MenuItem> children = {}) {
  MenuItem item;
  item.kind = MenuItem::Kind::Submenu;
  item.label = std::move(label);
  item.children = std::move(children);
  return item;
}

const char* TypeLabel(WallpaperType type) {
  switch (type) {
    case WallpaperType::Live: return "Live";
    case WallpaperType::Image: return "Image";
    case WallpaperType::Video: return "Video";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "Live";
}

}  // namespace

// Builds the whole menu from the snapshot without touching the controller, except through
// findOtherVariant, which may call back into it. Items that merely inform carry command 0, which
// HandleTrayCommand matches to no action.
TrayMenu BuildTrayMenu(const TrayMenuState& state) {
  using namespace tray_command;
  TrayMenu menu;
  const WallpaperInfo& current = state.current;
  const bool active = !current.name.empty();
  const auto otherVariant = [&](const WallpaperInfo& info) -> std::optional<WallpaperInfo> {
    // Calling an empty std::function throws, so a state without this callback counts as having no
    // variants.
    return state.findOtherVariant ? state.findOtherVariant(info) : std::nullopt;
  };
  const auto isCurrent = [&](const WallpaperInfo& info) {
    // With no active wallpaper the path is empty, and this check keeps every entry unchecked.
    return !current.path.empty() && SamePath(info.path, current.path);
  };

  // The active wallpaper.
  if (active) {
    const std::string label = "Active wallpaper: " + current.name;
    const MenuItemState configState = state.hasConfig ? MenuItemState::Enabled : MenuItemState::Disabled;
    switch (current.type) {
      case WallpaperType::Live:
        menu.items.push_back(Submenu(label, {Command("Configure parameters", kConfigure, false, configState),
                                             Command("Reset parameters", kReset, false, configState)}));
        break;
      case WallpaperType::Image: {
        MenuItem item = Submenu(label, {Command("Set as system wallpaper", kSetSystemPicture)});
        if (state.currentIsOwn) item.children.push_back(Command("Remove this wallpaper", kRemoveOwn));
        menu.items.push_back(std::move(item));
        break;
      }
      case WallpaperType::Video:
        // Only the user's own videos have anything to offer.
        menu.items.push_back(state.currentIsOwn ? Submenu(label, {Command("Remove this wallpaper", kRemoveOwn)})
                                                : Command(label, 0, false, MenuItemState::Disabled));
        break;
    }
  } else {
    menu.items.push_back(Command("Active wallpaper: Not set", 0, false, MenuItemState::Disabled));
  }
  menu.items.push_back(Separator());

  // The wallpapers.
  MenuItem wallpapers = Submenu("Wallpapers");
  const auto add = [&](std::vector<MenuItem>& into, const WallpaperInfo& info, bool checked) {
    // The number is taken from the list's size before the push, which keeps command and index in
    // step: the third wallpaper added gets 3050 + 2 = 3052 and lands in wallpapers[2]. Swapping
    // these two statements would shift every command by one.
    into.push_back(Command(info.name, kFirstWallpaper + static_cast<int>(menu.wallpapers.size()), checked));
    menu.wallpapers.push_back(info);
  };
  if (state.localFiles.empty() && state.library.empty() && state.developmentBuilds.empty()) {
    wallpapers.children.push_back(Command("No wallpapers available", 0, false, MenuItemState::Disabled));
  }
  for (const auto& info : state.localFiles) add(wallpapers.children, info, isCurrent(info));
  // Separates local files from the library groups; at this point the list can hold nothing but
  // local files.
  if (!wallpapers.children.empty() && !menu.wallpapers.empty() && !state.library.empty()) {
    wallpapers.children.push_back(Separator());
  }
  for (const auto& info : state.library) {
    // Light variants get no entry of their own. The user reaches them through "Display modes", and
    // the entry of the other variant is checked for them below.
    if (info.light) continue;
    const char* type = TypeLabel(info.type);
    // Groups are found by label and created on first use, so they appear in the order in which
    // their types first occur in the library. The kind is compared too, because a local file could
    // be named "Live".
    auto group = std::find_if(wallpapers.children.begin(), wallpapers.children.end(), [&](const MenuItem& item) {
      return item.kind == MenuItem::Kind::Submenu && item.label == type;
    });
    if (group == wallpapers.children.end()) {
      wallpapers.children.push_back(Submenu(type));
      // Taken after the push, since push_back may reallocate and invalidate earlier iterators.
      group = std::prev(wallpapers.children.end());
    }
    const auto other = otherVariant(info);
    // The entry is checked if either it or its other variant is showing, so switching between dark
    // and light keeps the check mark in place.
    add(group->children, info, isCurrent(info) || (other && isCurrent(*other)));
  }
  if (!menu.wallpapers.empty() && !state.developmentBuilds.empty()) wallpapers.children.push_back(Separator());
  for (const auto& info : state.developmentBuilds) add(wallpapers.children, info, isCurrent(info));
  if (!menu.wallpapers.empty()) wallpapers.children.push_back(Separator());
  wallpapers.children.push_back(Command("Download more Wallpapers...", kDownloadMore));
  wallpapers.children.push_back(Command("Add a wallpaper from a file\u2026", kAddFromFile));
  menu.items.push_back(std::move(wallpapers));

  menu.items.push_back(Separator());
  menu.items.push_back(Command("Clear active wallpaper", kClear, false,
                               active ? MenuItemState::Enabled : MenuItemState::Grayed));
  // Checked while the user keeps it paused (other causes pause it on their own).
  menu.items.push_back(Command("Pause", kPause, state.userPaused));
  {
    std::vector<MenuItem> every;
    // Runs parallel to kRotationChoices: the loop takes its count from that array, so both need
    // the same length and order.
    const char* const labels[] = {"5 minutes", "15 minutes", "1 hour", "1 day", "Never"};
    for (std::size_t i = 0; i < std::size(kRotationChoices); ++i) {
      // The comparison is exact. A value of 7.5 minutes from the settings file matches none of the
      // choices and leaves them all unchecked.
      every.push_back(Command(labels[i], kRotateFirst + static_cast<int>(i), state.rotationMinutes == kRotationChoices[i]));
    }
    // Made radio items before the random order is appended, so that one stays a check box which is
    // switched independently.
    std::vector<MenuItem> items = Radio(std::move(every));
    items.push_back(Separator());
    items.push_back(Command("In random order", kRotateShuffle, state.rotationShuffle));
    menu.items.push_back(Submenu("Change wallpaper every", std::move(items)));
  }

  const auto other = otherVariant(current);
  // Light can be chosen when the current wallpaper is light already or its other variant is.
  const bool lightAvailable = current.light || (other && other->light);
  menu.items.push_back(Submenu(
      "Display modes",
      Radio({Command("Dark", kDark, !current.light),
             Command("Light", kLight, current.light, lightAvailable ? MenuItemState::Enabled : MenuItemState::Disabled),
             Separator(), Command("Main monitor", kMainMonitor, state.mode == DisplayMode::Main),
             Command("Span", kSpan, state.mode == DisplayMode::Span),
             Command("Mirror", kMirror, state.mode == DisplayMode::Mirror)})));

  menu.items.push_back(Submenu(
      "More ...", {Command("Create your own wallpaper using Tessary", kCreateYourOwn), Command("Terms &&& conditions", kTerms),
                   Command("Privacy policy", kPrivacy),
                   Command(std::string(platform::StartWithSystemLabel()), kStartWithSystem, state.startWithSystem),
                   Command("Quor: v0.0.32 - f259414b", 0, false, MenuItemState::Disabled)}));
  menu.items.push_back(Separator());
  menu.items.push_back(Command("Exit", kExit));
  return menu;
}

namespace {
// The wallpaper commands in the order the menu shows them (submenus in place), with
// whether each is checked.
void CollectWallpaperCommands(const std::vector<MenuItem>& items, std::size_t count,
                              std::vector<std::pair<int, bool>>& into) {
  // Depth first, so the entries of a submenu come out where the submenu stands. The index range
  // filters out the other commands: "Pause", for example, gives 3027 - 3050 = -23.
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Submenu) CollectWallpaperCommands(item.children, count, into);
    const int index = item.command - tray_command::kFirstWallpaper;
    if (item.kind == MenuItem::Kind::Command && index >= 0 && static_cast<std::size_t>(index) < count) {
      into.emplace_back(index, item.checked);
    }
  }
}
}  // namespace

// Steps through the order shown, which can differ from the order of menu.wallpapers because the
// library is grouped by type. With Live A, Image B and Live C added in that order, the indices
// shown are 0, 2, 1, so the one after A is C.
std::optional<WallpaperInfo> NeighbourInMenu(const TrayMenu& menu, int step) {
  std::vector<std::pair<int, bool>> order;
  CollectWallpaperCommands(menu.items, menu.wallpapers.size(), order);
  if (order.empty()) return std::nullopt;
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  const auto checked = std::find_if(order.begin(), order.end(), [](const auto& entry) { return entry.second; });
  std::ptrdiff_t position;
  if (checked == order.end()) {
    position = step >= 0 ? 0 : n - 1;
  } else {
    // step % n can be negative in C++, so n is added before the last modulo. With 5 entries,
    // position 0 and step -1, this gives (0 - 1 + 5) % 5 = 4, the last entry.
    position = ((checked - order.begin()) + step % n + n) % n;
  }
  return menu.wallpapers[static_cast<std::size_t>(order[static_cast<std::size_t>(position)].first)];
}

TrayMenuState ReadTrayMenuState(Wallpaper& wallpaper, bool startWithSystem) {
  TrayMenuState state;
  state.current = wallpaper.CurrentWallpaper();
  state.hasConfig = wallpaper.HasConfig();
  state.mode = wallpaper.GetDisplayMode();
  state.startWithSystem = startWithSystem;
  state.localFiles = wallpaper.LocalDataFiles();
  // The scan has to come before Library() is read, so that the menu lists what the scan found.
  wallpaper.ScanPackages();
  state.library = wallpaper.Library();
  state.developmentBuilds = wallpaper.DevelopmentBuilds();
  state.currentIsOwn = IsOwnWallpaper(state.current.path);
  state.userPaused = (wallpaper.PausedBy() & Bit(PauseCause::User)) != 0;
  const RotationRules rotation = ReadRotationRules(LoadSettings());
  state.rotationMinutes = rotation.everyMinutes;
  state.rotationShuffle = rotation.shuffle;
  // Holds a reference to the controller, so the state must not outlive it.
  state.findOtherVariant = [&wallpaper](const WallpaperInfo& info) { return wallpaper.FindOtherVariant(info); };
  return state;
}

// Compares the command with the fixed numbers first and leaves the two computed ranges, intervals
// and wallpapers, to the default case. Callbacks missing from `actions` are skipped, and so are
// statistics when the pointer is null.
void HandleTrayCommand(int command, const TrayMenu& menu, Wallpaper& wallpaper, StatsReporter* statistics,
                       const TrayActions& actions) {
  using namespace tray_command;
  const auto linkClicked = [&](const char* address) {
    if (statistics) statistics->LinkClicked();
    if (actions.openPage) actions.openPage(address);
  };
  // A copy, because removing an own wallpaper still needs its path after Clear().
  const WallpaperInfo current = wallpaper.CurrentWallpaper();
  switch (command) {
    case kExit:
      if (actions.exit) actions.exit();
      break;
    case kClear: wallpaper.Clear(); break;
    // Looks at the user's bit alone, so if something else has paused the wallpaper, the first
    // click still adds the user's pause instead of lifting it.
    case kPause: wallpaper.SetPaused(PauseCause::User, (wallpaper.PausedBy() & Bit(PauseCause::User)) == 0); break;
    case kRotateShuffle:
      UpdateSettings([](nlohmann::json& settings) {
        // Indexing a missing key inserts null, so a missing or mistyped "rotation" becomes an
        // object before a member is set. The old shuffle value is read from the settings being
        // updated, not from the menu, which may be out of date.
        if (!settings["rotation"].is_object()) settings["rotation"] = nlohmann::json::object();
        settings["rotation"]["shuffle"] = !ReadRotationRules(settings).shuffle;
      });
      break;
    case kMainMonitor: wallpaper.SetDisplayMode(DisplayMode::Main); break;
    case kMirror: wallpaper.SetDisplayMode(DisplayMode::Mirror); break;
    case kSpan: wallpaper.SetDisplayMode(DisplayMode::Span); break;
    case kDownloadMore: linkClicked(build::kStorePageUrl); break;
    case kCreateYourOwn: linkClicked(build::kEngineDownloadUrl); break;
    case kTerms: linkClicked(build::kTermsUrl); break;
    case kPrivacy: linkClicked(build::kPrivacyUrl); break;
    case kConfigure:
      if (actions.showConfigurator) actions.showConfigurator();
      if (statistics) statistics->WallpaperConfigured(current.id, current.name);
      break;
    case kReset: wallpaper.ResetConfig(); break;
    case kStartWithSystem:
      // Asks for the state at the time of the click rather than relying on the check mark drawn
      // earlier.
      if (actions.isStartWithSystemEnabled && !actions.isStartWithSystemEnabled()) {
        if (actions.enableStartWithSystem) actions.enableStartWithSystem();
      } else if (actions.disableStartWithSystem) {
        actions.disableStartWithSystem();
      }
      break;
    case kAddFromFile: {
      const auto file = actions.chooseFile ? actions.chooseFile() : std::nullopt;
      if (!file) break;
      // With openFile set, the opening and its error messages are left to it; the code below is
      // the path for callers without one.
      if (actions.openFile) {
        actions.openFile(*file);
        break;
      }
      const OpenResult opened = OpenWallpaperFile(wallpaper, *file);
      if (!opened.ok && !opened.told && actions.showError) actions.showError(OpenFailureMessage(opened, *file));
      break;
    }
    case kRemoveOwn: {
      // Checked again because the active wallpaper may have changed since the menu was built, and
      // what follows deletes files.
      if (!IsOwnWallpaper(current.path)) break;
      // It stops showing first: its files are about to go.
      wallpaper.Clear();
      std::string error;
      if (!RemoveOwnWallpaper(current.path, error) && actions.showError) {
        actions.showError("Couldn't remove the wallpaper: " + error + ".\n\n" + PathToUtf8(current.path));
      }
      break;
    }
    case kSetSystemPicture:
      if (current.type == WallpaperType::Image && actions.setSystemPicture) actions.setSystemPicture(current.path);
      break;
    case kDark:
    case kLight: {
      if (current.path.empty()) break;
      const bool wantLight = command == kLight;
      // Choosing the mode already in use applies the same wallpaper again. Otherwise the other
      // variant is shown, and without one nothing happens.
      if (current.light == wantLight) {
        wallpaper.SetWallpaper(current);
      } else if (const auto other = wallpaper.FindOtherVariant(current)) {
        wallpaper.SetWallpaper(*other);
      }
      break;
    }
    default:
      // Five choices make the range 3028 to 3032.
      if (command >= kRotateFirst && command < kRotateFirst + static_cast<int>(std::size(kRotationChoices))) {
        const int minutes = kRotationChoices[command - kRotateFirst];
        UpdateSettings([minutes](nlohmann::json& settings) {
          if (!settings["rotation"].is_object()) settings["rotation"] = nlohmann::json::object();
          settings["rotation"]["everyMinutes"] = minutes;
        });
        break;
      }
      // The bounds check also drops 0, the result when nothing was chosen.
      if (command >= kFirstWallpaper && command < kFirstWallpaper + static_cast<int>(menu.wallpapers.size())) {
        wallpaper.SetWallpaper(menu.wallpapers[static_cast<std::size_t>(command - kFirstWallpaper)]);
      }
      break;
  }
  // Reached after every command, including those that did nothing.
  CrashReporter::Instance().SetExtra("systray_icon", "Clicked");
}

// The first call only sets the starting point, so it warns when there is no tray but doesn't
// report a change. Later calls log only when the state differs from the last one.
void TrayPresence::Update(bool inTray) {
  if (!started_) {
    started_ = true;
    if (!inTray) WarningLog("No system tray on this desktop: running without the icon\n");
  } else if (inTray != inTray_) {
    DebugLog(inTray ? "A system tray appeared: the icon is shown\n" : "The system tray went away\n");
  }
  inTray_ = inTray;
  // The callback is emptied before it runs, so the balloon can't show twice, even if it leads to
  // another Update.
  if (inTray && welcome_) std::exchange(welcome_, nullptr)();
}

}  // namespace quor
