#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wallpaper/display_mode.h"
#include "wallpaper/wallpaper_info.h"

namespace quor {

class StatsReporter;
class Wallpaper;

// The tray's popup menu as data: built afresh from the controller's state on every click,
// shown by the toolkit, and the chosen command handed back here.
enum class MenuItemState {
  Enabled,
  Disabled,  // not selectable, drawn normally
  Grayed,    // not selectable, drawn dimmed
};

struct MenuItem {
  enum class Kind { Command, Submenu, Separator };
  Kind kind = Kind::Command;
  std::string label;
  int command = 0;
  bool checked = false;
  // One of a run of choices of which exactly one holds (separators end a run): drawn as a
  // radio item rather than a check box.
  bool radio = false;
  MenuItemState state = MenuItemState::Enabled;
  std::vector<MenuItem> children;
};

namespace tray_command {
inline constexpr int kExit = 3000;
inline constexpr int kClear = 3011;
inline constexpr int kDownloadMore = 3012;
inline constexpr int kCreateYourOwn = 3013;
inline constexpr int kMainMonitor = 3014;
inline constexpr int kMirror = 3015;
inline constexpr int kSpan = 3016;
inline constexpr int kConfigure = 3017;
inline constexpr int kReset = 3018;
inline constexpr int kTerms = 3019;
inline constexpr int kPrivacy = 3020;
inline constexpr int kStartWithSystem = 3021;
inline constexpr int kSetSystemPicture = 3022;
inline constexpr int kDark = 3023;
inline constexpr int kLight = 3024;
inline constexpr int kAddFromFile = 3025;
inline constexpr int kRemoveOwn = 3026;
inline constexpr int kPause = 3027;
// "Change wallpaper every": kRotateFirst + n for kRotationChoices[n]; then the random order.
inline constexpr int kRotateFirst = 3028;
inline constexpr int kRotateShuffle = 3040;
inline constexpr int kFirstWallpaper = 3050;
}  // namespace tray_command

// What the menu shows, read from the controller just before it opens.
struct TrayMenuState {
  WallpaperInfo current;
  bool hasConfig = false;
  DisplayMode mode = DisplayMode::Main;
  bool startWithSystem = false;
  std::vector<WallpaperInfo> localFiles;
  std::vector<WallpaperInfo> library;  // after a scan
  std::vector<WallpaperInfo> developmentBuilds;
  bool currentIsOwn = false;  // the active wallpaper is one of the user's own
  bool userPaused = false;    // the user chose "Pause" (or ran --pause)
  double rotationMinutes = 0;  // the wallpaper changes on its own this often (0: never)
  bool rotationShuffle = false;
  std::function<std::optional<WallpaperInfo>(const WallpaperInfo&)> findOtherVariant;
};

struct TrayMenu {
  std::vector<MenuItem> items;
  std::vector<WallpaperInfo> wallpapers;  // command kFirstWallpaper + n applies wallpapers[n]
};

TrayMenu BuildTrayMenu(const TrayMenuState& state);

// The wallpaper `step` places after (1) or before (-1) the checked one in the order the menu
// shows them, wrapping around; the first (or last) when none is checked; nothing when the
// menu lists none.
std::optional<WallpaperInfo> NeighbourInMenu(const TrayMenu& menu, int step);

// Reads the controller (scanning the library first) into a menu state.
TrayMenuState ReadTrayMenuState(Wallpaper& wallpaper, bool startWithSystem);

// What the commands need from the toolkit and the system.
struct TrayActions {
  std::function<void(const std::string& address)> openPage;
  std::function<void()> showConfigurator;
  std::function<void()> exit;  // the presenter removes the icon and ends the loop
  std::function<bool()> isStartWithSystemEnabled;
  std::function<bool()> enableStartWithSystem;
  std::function<bool()> disableStartWithSystem;
  std::function<void(const std::filesystem::path& image)> setSystemPicture;
  // The file dialog for "Add a wallpaper from a file…"; nothing when cancelled.
  std::function<std::optional<std::filesystem::path>()> chooseFile;
  // Shows the chosen file off the UI thread (a copy of several GB must not hold the menu);
  // failures come back as message boxes from there. Not set: shown here.
  std::function<void(const std::filesystem::path& file)> openFile;
  // A message box about something the user asked for.
  std::function<void(const std::string& text)> showError;
};

// Carries out the chosen command (0: nothing was chosen).
void HandleTrayCommand(int command, const TrayMenu& menu, Wallpaper& wallpaper, StatsReporter* statistics,
                       const TrayActions& actions);

// What follows from the tray coming and going. At login the program often starts before the
// panel: without a tray then, that is logged once and the icon waits for one; the welcome
// balloon of a first run is shown when the icon first sits in a tray, never again after.
class TrayPresence {
 public:
  // `welcome` shows the balloon; empty when this is not a first run.
  explicit TrayPresence(std::function<void()> welcome) : welcome_(std::move(welcome)) {}
  // The icon's state: first at start, then on every change. UI thread.
  void Update(bool inTray);
  bool InTray() const { return inTray_; }

 private:
  std::function<void()> welcome_;
  bool started_ = false;
  bool inTray_ = false;
};

}  // namespace quor
