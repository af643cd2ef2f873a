#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quor::test {

// A real desktop on an X server of the test's own: a window manager, optionally a panel with a
// system tray, optionally a compositor, and the session bus they need. Started by the
// constructor, ended (in reverse order) by the destructor. DBUS_SESSION_BUS_ADDRESS points at
// its private bus while the object lives (the program started by a test inherits it through
// ProgramProcess's extraEnvironment: use SessionEnvironment()).
//
// Everything it starts shares one process group of its own, so the destructor also ends what
// the bus activated (xfconfd) and the panel's plug-in processes. Its configuration, logs and
// sockets live under `home`/desktop; nothing of the user's is read or written. Declare it after
// the XServer it runs on, so it ends first.
class DesktopSession {
 public:
  enum class Kind {
    OpenboxPanel,  // openbox + xfce4-panel with its systray plug-in (XEmbed and StatusNotifier)
    Compositing,   // xfwm4 with its compositor on + xfce4-panel
    NotifierOnly,  // openbox + lxqt-panel with its status-notifier tray alone: no XEmbed tray
  };
  // A program that draws the desktop icons on a desktop window of its own (an icon manager).
  enum class Icons {
    None,
    Xfdesktop,  // Xfce's: its background from the xfconf channel xfce4-desktop (tests' fixture)
    PcmanfmQt,  // LXQt's (pcmanfm-qt --desktop): its background from its settings.conf (fixture)
    Caja,       // MATE's: its background from GSettings org.mate.background (set at its start)
  };
  // For test names.
  static const char* Name(Icons icons);
  struct Options {
    bool panel = true;
    Icons icons = Icons::None;
  };
  // Two constructors in place of `Options options = {}`: a nested struct's member defaults
  // cannot serve as a default argument inside the class that encloses it.
  DesktopSession(Kind kind, const std::string& display, const std::filesystem::path& home, Options options);
  DesktopSession(Kind kind, const std::string& display, const std::filesystem::path& home);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The window manager (and panel, when asked) are up.
  bool running() const;
  // Panel started later; true once its tray is up (the StatusNotifier watcher has an owner,
  // and so has the XEmbed selection on every kind but NotifierOnly).
  bool StartPanel();
  // Panel ended with its plug-in processes, as a crash would; returns once the tray is gone.
  void StopPanel();
  // A _NET_SYSTEM_TRAY_S<n> selection owner exists (an XEmbed tray).
  bool TrayAvailable() const;
  // DBUS_SESSION_BUS_ADDRESS=…, XDG_CURRENT_DESKTOP=…
  std::vector<std::string> SessionEnvironment() const;
  // For test names.
  static const char* Name(Kind kind);
  // The programs of `kind` this machine lacks, space-separated; empty when all are there.
  static std::string MissingPrograms(Kind kind);

  // ---- beyond the agreed interface ----
  Kind kind() const { return kind_; }
  const std::string& display() const { return display_; }
  // The process group everything of this session runs in (its bus daemon leads it).
  pid_t processGroup() const { return group_; }
  bool panelRunning() const;
  // org.kde.StatusNotifierWatcher has an owner on the session bus.
  bool StatusNotifierWatcherAvailable() const;
  // A compositing manager holds _NET_WM_CM_S<n>.
  bool CompositorActive() const;
  // The window manager's _NET_WORKAREA of the current desktop (x, y, width, height): the
  // screen less the panel's strut.
  std::optional<std::array<int, 4>> WorkArea() const;
  // The panel's window (x, y, width, height) on the screen, when one is mapped.
  std::optional<std::array<int, 4>> PanelArea() const;
  // An ordinary white application window that asks to start maximized; returns it once the
  // window manager shows it over the whole work area (its frame included), 0 otherwise.
  std::uint32_t OpenMaximizedWindow();
  // An ordinary white application window at a place of its own; returns it once shown.
  std::uint32_t OpenWindow(int x, int y, int width, int height);
  void CloseWindow(std::uint32_t window);
  // The icon manager started (again) later; true once its desktop window is shown.
  bool StartIcons(Icons icons);
  // The icon manager ended; returns once its desktop window is gone.
  void StopIcons();
  // The icon manager's desktop-type window (the client, inside a frame where the window
  // manager made one); 0 when none is shown.
  std::uint32_t IconsWindow() const;
  // Whether `icons`' program is installed; its name when not.
  static std::string MissingIconManager(Icons icons);
  // The icon manager's own background setting as its settings store holds it now (the values
  // the program changes and must put back); "?" in place of a value that could not be read.
  std::string IconManagerBackgroundSetting() const;
  // A program whose XDG_CONFIG_HOME is `configHome` reads the session's GSettings store (the
  // dconf database), as a program of the user's own session would.
  void ShareSettingsStoreWith(const std::filesystem::path& configHome) const;
  // The logs of everything started, for failure messages.
  std::string Log() const;

 private:
  struct Child {
    std::string name;
    pid_t pid = -1;
  };
  // Starts `argv` in the session's process group with the session's environment (the bus
  // address too, except for the bus itself), its output in <name>.log; `descriptor3` becomes
  // the child's descriptor 3.
  pid_t Spawn(const std::string& name, const std::vector<std::string>& argv, int descriptor3 = -1);
  bool StartBus();
  bool StartWindowManager();
  bool WaitForWindowManager(std::chrono::milliseconds limit) const;
  bool WaitForTray(std::chrono::milliseconds limit) const;
  bool SelectionOwned(const std::string& selection) const;
  std::uint32_t MakeWindow(int x, int y, int width, int height, bool maximized);
  void End(Child& child, std::chrono::milliseconds grace);
  std::vector<std::string> Environment(bool withBus) const;

  Kind kind_;
  std::string display_;
  std::filesystem::path folder_;  // home/desktop: config, runtime, logs
  Options options_;
  xcb_connection_t* connection_ = nullptr;
  int screenNumber_ = 0;
  pid_t group_ = 0;  // the process group everything joins: the bus daemon's
  std::string busAddress_;
  Child bus_, windowManager_, panel_, icons_;
  std::vector<std::uint32_t> windows_;
  std::optional<std::string> previousBusAddress_;
};

// Every kind, for value-parameterised tests.
std::vector<DesktopSession::Kind> AllDesktops();

// A pixel as the tests read it from the screen, and whether it is within `tolerance` of a
// colour in each channel (servers and compositors round differently).
using Bgr = std::array<std::uint8_t, 3>;
bool Near(const Bgr& pixel, const Bgr& expected, int tolerance = 8);
std::string Show(const Bgr& pixel);

// xdotool against `display`, as a user's pointer and keyboard; true when it succeeded.
bool Xdotool(const std::string& display, const std::vector<std::string>& arguments);

}  // namespace quor::test
