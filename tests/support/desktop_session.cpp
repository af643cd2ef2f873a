/*
 * Runs a private desktop on a test's X display: a session bus, a window manager and, when the
 * options ask for them, a panel and a desktop icon manager, with their settings kept in one folder
 * under the test's home. The constructor starts them in that order, since the later ones need the
 * bus address and a managed screen; the destructor ends them in reverse, with the bus last. They
 * are launched through Spawn, which gives them the session's environment, a log each and the
 * process group that the bus leads. A started process does not count as ready: the start methods
 * poll the X server or the bus until its effects show. The bus address is also set in this
 * process's own environment and put back at the end.
 */
#include "support/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/icon_manager.h"
#include "platform/linux/xcb_reply.h"
#include "support/desktop_probe.h"
#include "support/temp_dir.h"

namespace quor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xcb::Reply;

namespace {

constexpr auto kStartLimit = 20s;  // a cold start of the panel loads GTK and its plug-ins
constexpr auto kGrace = 3s;        // before a SIGTERM becomes a SIGKILL

// Looks in the two folders that Environment() puts into the children's PATH, not in the PATH of
// the test process, so the answer fits what the session's programs will see.
bool FoundOnPath(const std::string& program) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    if (::access((std::string(folder) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Both kinds without compositing get openbox. StartWindowManager makes the same choice on its own,
// so the two must change together, or MissingPrograms would check for a program that is not the
// one started.
const char* WindowManagerProgram(DesktopSession::Kind kind) {
  return kind == DesktopSession::Kind::Compositing ? "xfwm4" : "openbox";
}

// StartPanel repeats this choice with the full paths; keep the two in step.
const char* PanelProgram(DesktopSession::Kind kind) {
  return kind == DesktopSession::Kind::NotifierOnly ? "lxqt-panel" : "xfce4-panel";
}

// Polls `condition` every `step` until it holds or `limit` has passed.
template <typename Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds limit, std::chrono::milliseconds step = 50ms) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts and a limit of zero still checks once. The limit bounds the polling, not a single call:
  // a slow condition can run past it.
  return condition();
}

// The process has ended; it is not reaped, so its pid (and the group it leads) stays ours.
bool EndedUnreaped(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child is still running and then leaves si_pid at
  // 0; that is why the structure starts zeroed and the pid is compared. WNOWAIT is what leaves the
  // zombie in place.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Direct children of `parent`, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  // The error code overload gives an empty range when /proc cannot be opened, so the result is
  // then an empty list and not an exception.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Processes are the entries whose names are all digits; the rest of /proc is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the fields are counted from the last ')'. From "42 (a) b) S 7 ..." the rest
    // is " S 7 ...", which gives state S and parent 7. A process that ended meanwhile yields an
    // empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

xcb_atom_t Atom(xcb_connection_t* connection, const std::string& name) {
  return xcb::InternAtom(connection, name.c_str());
}

// Reads a property of 32-bit values, at most 1024 of them. A window that is gone, a property that
// is not set and one of another type all come back as an empty list, so callers need to test only
// the size.
std::vector<std::uint32_t> Cardinals(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // xcb gives the length in bytes: 8 bytes are 2 values.
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

// A window's rectangle on the screen and the top-level window (frame) that holds it.
struct Placement {
  xcb_window_t topLevel = XCB_NONE;
  std::array<int, 4> area{};  // of the top-level window, border included
};

// Climbs from the window to the ancestor whose parent is the root. Under a reparenting window
// manager that is the frame, otherwise the window itself. The depth limit bounds the climb, and a
// window destroyed on the way ends it with no result.
std::optional<Placement> TopLevelOf(xcb_connection_t* connection, xcb_window_t window) {
  xcb_window_t current = window;
  for (int depth = 0; depth < 16; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == tree->root) {
      Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(connection, xcb_get_geometry(connection, current), nullptr));
      if (!geometry) return std::nullopt;
      const int border = geometry->border_width;
      // X reports width and height without the border, while x and y are the border's outer
      // corner. A window 100 wide with a border of 2 therefore covers 104 pixels from x.
      return Placement{current, {geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border}};
    }
    current = tree->parent;
  }
  return std::nullopt;
}

}  // namespace

DesktopSession::DesktopSession(Kind kind, const std::string& display, const fs::path& home)
    : DesktopSession(kind, display, home, Options{}) {}

// Does not throw when a program fails to start: it returns early when the connection, the bus or
// the window manager fails, and the object then holds only what came up before. running() tells
// whether the requested parts are alive.
DesktopSession::DesktopSession(Kind kind, const std::string& display, const fs::path& home, Options options)
    : kind_(kind), display_(display), folder_(home / "desktop"), options_(options) {
  // Must be read before StartBus overwrites the variable. When it was not set, previousBusAddress_
  // stays empty and the destructor removes the variable again.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousBusAddress_ = previous;
  std::error_code error;
  for (const char* sub : {"config", "cache", "data", "runtime"}) fs::create_directories(folder_ / sub, error);
  // The XDG base directory rules ask for a runtime folder that only its owner can enter. The bus
  // also puts its socket here.
  fs::permissions(folder_ / "runtime", fs::perms::owner_all, error);
  // The panel reads its layout through xfconfd, which the bus starts with our XDG_CONFIG_HOME.
  const fs::path channels = folder_ / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  // The settings files are copied before the first process starts, so each program finds them on
  // its first read.
  fs::create_directories(channels, error);
  fs::copy_file(fs::path(QUOR_TEST_FIXTURES) / "desktop" / "xfce4-panel.xml", channels / "xfce4-panel.xml",
                fs::copy_options::overwrite_existing, error);
  // The user's own desktop background, as xfdesktop reads it (and the program must put back).
  fs::copy_file(fs::path(QUOR_TEST_FIXTURES) / "desktop" / "xfce4-desktop.xml", channels / "xfce4-desktop.xml",
                fs::copy_options::overwrite_existing, error);
  // pcmanfm-qt's desktop reads the same background from its own settings.
  fs::create_directories(folder_ / "config" / "pcmanfm-qt" / "default", error);
  fs::copy_file(fs::path(QUOR_TEST_FIXTURES) / "desktop" / "pcmanfm-qt.conf",
                folder_ / "config" / "pcmanfm-qt" / "default" / "settings.conf", fs::copy_options::overwrite_existing,
                error);
  fs::create_directories(folder_ / "config" / "lxqt", error);
  fs::copy_file(fs::path(QUOR_TEST_FIXTURES) / "desktop" / "lxqt-panel.conf", folder_ / "config" / "lxqt" / "panel.conf",
                fs::copy_options::overwrite_existing, error);

  // xcb_connect returns an object even when it fails, hence the separate error check. It also
  // fills in the display's default screen number, which becomes the suffix of the selection names
  // asked for later, such as WM_S0 for screen 0.
  connection_ = xcb_connect(display_.c_str(), &screenNumber_);
  if (xcb_connection_has_error(connection_)) return;
  // The bus has to come first: its address goes into the environment of the programs after it, and
  // as the first process spawned it becomes leader of the group that the destructor sweeps.
  if (!StartBus()) return;
  if (!StartWindowManager()) return;
  if (options_.panel) StartPanel();
  if (options_.icons != Icons::None) StartIcons(options_.icons);
}

DesktopSession::~DesktopSession() {
  // The test windows go while the window manager still runs, and the flush below sends the
  // requests out before the waiting starts.
  for (const auto window : windows_) xcb_destroy_window(connection_, window);
  windows_.clear();
  if (connection_ != nullptr) xcb_flush(connection_);
  // The programs that use the bus end before it. End() does nothing for one that was not started
  // or has already been stopped.
  End(icons_, kGrace);
  End(panel_, kGrace);
  End(windowManager_, kGrace);
  if (bus_.pid > 0) {
    // The bus leads the group: while it is not reaped, the group's number cannot be reused,
    // so sweeping the group reaches only what this session started (xfconfd, plug-ins).
    ::kill(bus_.pid, SIGTERM);
    // The leader is only watched here, not reaped; the waitpid comes after the sweep. group_ is
    // set whenever bus_.pid is positive, because Spawn records the first process it starts. That
    // matters: with group_ at 0 the kill would hit this process's own group.
    if (!PollUntil([&] { return EndedUnreaped(bus_.pid); }, kGrace, 20ms)) ::kill(bus_.pid, SIGKILL);
    ::kill(-group_, SIGKILL);
    ::waitpid(bus_.pid, nullptr, 0);
    bus_.pid = -1;
  }
  if (connection_ != nullptr) xcb_disconnect(connection_);
  // Later tests in the same process must not be left with the address of a bus that has ended.
  if (previousBusAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousBusAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

const char* DesktopSession::Name(Kind kind) {
  switch (kind) {
    case Kind::OpenboxPanel:
      return "OpenboxPanel";
    case Kind::Compositing:
      return "Compositing";
    case Kind::NotifierOnly:
      return "NotifierOnly";
  }
  return "Unknown";
}

// Returns the absent programs separated by spaces, such as "dbus-send openbox", or an empty string
// when the session can be started.
std::string DesktopSession::MissingPrograms(Kind kind) {
  std::string missing;
  for (const std::string program : {"dbus-daemon", "dbus-send", WindowManagerProgram(kind), PanelProgram(kind)}) {
    if (!FoundOnPath(program)) missing += (missing.empty() ? "" : " ") + program;
  }
  // xfconfd is a service that the bus starts, installed outside the program folders, so its known
  // places are tried directly. lxqt-panel reads a plain file and does not need it.
  if (kind != Kind::NotifierOnly && ::access("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd", X_OK) != 0 &&
      ::access("/usr/lib/xfce4/xfconf/xfconfd", X_OK) != 0) {
    missing += (missing.empty() ? "" : " ") + std::string("xfconfd");
  }
  return missing;
}

// This is the complete environment of a child: nothing is inherited from the test process, so a
// variable that a program needs must be added here. HOME is the parent of folder_, which is the
// home passed to the constructor.
std::vector<std::string> DesktopSession::Environment(bool withBus) const {
  std::vector<std::string> environment{
      "HOME=" + folder_.parent_path().string(),
      "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
      "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
      "XDG_DATA_HOME=" + (folder_ / "data").string(),
      "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
      "DISPLAY=" + display_,
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "XDG_SESSION_TYPE=x11",
      // No accessibility bus (one more daemon).
      "NO_AT_BRIDGE=1",
  };
  // No settings database of the user's: a private one for MATE's desktop, which the program
  // must reach too; none at all otherwise.
  environment.push_back(options_.icons == Icons::Caja ? "GSETTINGS_BACKEND=dconf" : "GSETTINGS_BACKEND=memory");
  const auto session = SessionEnvironment();
  // Spawn passes false for the bus daemon, which must not be told of a session bus address; the
  // other programs get it.
  for (const auto& entry : session) {
    if (withBus || !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) environment.push_back(entry);
  }
  return environment;
}

// The part of the environment that tells a program which session it belongs to. The bus entry is
// absent until StartBus has read an address.
std::vector<std::string> DesktopSession::SessionEnvironment() const {
  std::vector<std::string> environment;
  if (!busAddress_.empty()) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
  const char* desktop = kind_ == Kind::OpenboxPanel ? "openbox" : kind_ == Kind::Compositing ? "XFCE" : "LXQt";
  environment.push_back(std::string("XDG_CURRENT_DESKTOP=") + desktop);
  return environment;
}

// Starts a program in the session's group and returns its pid, or -1 when it could not be started.
// The first element of `command` must be a full path, as posix_spawn does not search PATH. `name`
// picks the log file, and the name "dbus-daemon" also decides the environment.
pid_t DesktopSession::Spawn(const std::string& name, const std::vector<std::string>& command, int descriptor3) {
  // posix_spawn takes pointers to modifiable text, so the command is copied. The pointers reach
  // into these strings, so neither the list nor its strings may change between here and the spawn.
  std::vector<std::string> arguments(command);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  auto environment = Environment(name != "dbus-daemon");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Opened for appending, so a program that is stopped and started again keeps its earlier output,
  // and the repeated gsettings runs share one file. Log() finds these files by name.
  const std::string log = (folder_ / (name + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The pipe's own descriptors are close-on-exec; the duplicate made here is not, so the child
  // keeps number 3 alone.
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child would otherwise inherit the signals that the test process blocks or ignores. With
  // SIGTERM blocked, for example, it would not end when asked, and End() would wait out the grace
  // period and kill it.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, group_);  // 0: the first one leads a new group
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns an error number and leaves the pid undefined on failure, so it is set back
  // to -1 here.
  if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Later children join this group. It exists as long as its leader is not reaped, which is why
  // the bus is reaped last, in the destructor.
  if (pid > 0 && group_ == 0) group_ = pid;
  return pid;
}

// Starts the bus and waits up to 10 seconds for the address it prints. Returns false when no
// address comes; a daemon that did start is still in bus_, and the destructor ends it.
bool DesktopSession::StartBus() {
  // The bus writes its address to a pipe on descriptor 3; its socket lives in our own folder.
  int fds[2];
  // Close-on-exec keeps both ends out of other children. A stray copy of the write end would hide
  // the end of file when the daemon dies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bus_ = {"dbus-daemon", Spawn("dbus-daemon",
                               {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:dir=" + (folder_ / "runtime").string(), "--print-address=3"},
                               fds[1])};
  ::close(fds[1]);
  // Our copy of the write end is closed by now, so a daemon that exits early gives an end of file
  // at once and the loop below does not run to its deadline.
  std::string address;
  if (bus_.pid > 0) {
    pollfd entry{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The short poll lets the deadline be checked about ten times a second. Reading byte by byte
    // stops exactly at the line end, and the size limit ends the loop if no line end comes.
    while (std::chrono::steady_clock::now() < deadline && address.size() < 1024) {
      if (::poll(&entry, 1, 100) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      address += c;
    }
  }
  ::close(fds[0]);
  // No process, no output and an end of file before the first character all end up here.
  if (address.empty()) return false;
  busAddress_ = address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  return true;
}

// True once the process was started and the manager has also announced itself to clients, so
// windows made after this are managed.
bool DesktopSession::StartWindowManager() {
  if (kind_ != Kind::Compositing) {
    windowManager_ = {"openbox", Spawn("openbox", {"/usr/bin/openbox", "--sm-disable"})};
  } else {
    // XRender compositing: an X server of the tests has no GPU to wait for a vertical blank on.
    windowManager_ = {"xfwm4", Spawn("xfwm4", {"/usr/bin/xfwm4", "--compositor=on", "--vblank=off",
                                               "--sm-client-disable"})};
  }
  return windowManager_.pid > 0 && WaitForWindowManager(kStartLimit);
}

bool DesktopSession::StartPanel() {
  // A second call starts no second panel, it only waits for the tray. After StopPanel or a crash a
  // new one is started.
  if (panelRunning()) return WaitForTray(kStartLimit);
  if (kind_ == Kind::NotifierOnly) {
    panel_ = {"lxqt-panel", Spawn("lxqt-panel", {"/usr/bin/lxqt-panel"})};
  } else {
    panel_ = {"xfce4-panel", Spawn("xfce4-panel", {"/usr/bin/xfce4-panel", "--sm-client-disable"})};
  }
  return panel_.pid > 0 && WaitForTray(kStartLimit);
}

// Imitates a crash of the panel: SIGKILL, with no chance to clean up. StartPanel can bring it back
// afterwards.
void DesktopSession::StopPanel() {
  if (panel_.pid <= 0) return;
  // The plug-ins run in processes of their own (the tray among them): a crash takes them
  // along, so they are ended with the panel, not left to notice it.
  const auto plugins = ChildrenOf(panel_.pid);
  ::kill(panel_.pid, SIGKILL);
  // The list was taken while the panel lived. Once it is dead its children get another parent, and
  // ChildrenOf would no longer find them.
  for (const pid_t plugin : plugins) ::kill(plugin, SIGKILL);
  ::waitpid(panel_.pid, nullptr, 0);
  panel_.pid = -1;
  // The X server and the bus release a dead client's names a little later. Waiting for that keeps
  // a following WaitForTray from taking the old panel's names for the new one's.
  PollUntil([&] { return !TrayAvailable() && !StatusNotifierWatcherAvailable(); }, 10s, 100ms);
}

// Expects the bus, the window manager and whatever the options name. StartIcons and StopIcons
// update that option; StopPanel leaves options_.panel alone, so a session made with a panel
// reports false until the panel is back.
bool DesktopSession::running() const {
  const auto alive = [](const Child& child) { return child.pid > 0 && !ProcessEnded(child.pid); };
  if (!alive(bus_) || !alive(windowManager_)) return false;
  if (options_.icons != Icons::None && !alive(icons_)) return false;
  return !options_.panel || alive(panel_);
}

// A panel that crashed is not reaped until StopPanel or the destructor, so it lingers as a zombie;
// ProcessEnded counts that as ended.
bool DesktopSession::panelRunning() const { return panel_.pid > 0 && !ProcessEnded(panel_.pid); }

// By X convention a window manager, tray or compositor holds a named selection while it does its
// job. The server drops the ownership when the client's connection closes, so this also notices a
// crash.
bool DesktopSession::SelectionOwned(const std::string& selection) const {
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) return false;
  const xcb_atom_t atom = Atom(connection_, selection);
  if (atom == XCB_ATOM_NONE) return false;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom), nullptr));
  return owner && owner->owner != XCB_NONE;
}

// For screen 0 this asks for _NET_SYSTEM_TRAY_S0.
bool DesktopSession::TrayAvailable() const {
  return SelectionOwned("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber_));
}

bool DesktopSession::CompositorActive() const {
  return SelectionOwned("_NET_WM_CM_S" + std::to_string(screenNumber_));
}

// Asks the bus whether the watcher's name has an owner, by running dbus-send and reading what it
// prints. A call starts a process and can take seconds if the bus does not answer, so callers put
// cheaper checks first.
bool DesktopSession::StatusNotifierWatcherAvailable() const {
  if (busAddress_.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv{"/usr/bin/dbus-send",
                                "--bus=" + busAddress_,
                                "--print-reply",
                                "--reply-timeout=2000",
                                "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner",
                                "string:org.kde.StatusNotifierWatcher"};
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  // The address is on the command line, so the tool needs no environment, and it cannot reach
  // another bus through an inherited one.
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Output goes to the pipe and not to a log as in Spawn, because the answer is read below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  if (pid > 0) {
    pollfd entry{fds[0], POLLIN, 0};
    // Longer than the reply timeout of 2 seconds given to dbus-send, so with a silent bus the tool
    // normally gives up by itself before this loop does.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[256];
    while (std::chrono::steady_clock::now() < deadline && output.size() < 4096) {
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // Zero is the end of file, reached when dbus-send exits, since our own write end is closed
      // by now.
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    // The tool is reaped on both paths. This method is called in polling loops, so a zombie left
    // by each call would add up.
    if (!PollUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 1s, 10ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::close(fds[0]);
  // dbus-send prints the reply as "boolean true" or "boolean false". A failed start or an error
  // gives other text or none, which counts as not available.
  return output.find("boolean true") != std::string::npos;
}

bool DesktopSession::WaitForWindowManager(std::chrono::milliseconds limit) const {
  const std::string screen = std::to_string(screenNumber_);
  return PollUntil(
      [&] {
        // Cheapest test first: without an owner of the manager selection, WM_S0 on screen 0, the
        // properties need not be read.
        if (!SelectionOwned("WM_S" + screen)) return false;
        // A check window that names itself, as EWMH asks: the manager is ready for clients.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const xcb_atom_t check = Atom(connection_, "_NET_SUPPORTING_WM_CHECK");
        const auto fromRoot = Cardinals(connection_, root, check, XCB_ATOM_WINDOW);
        if (fromRoot.size() != 1) return false;
        // The root's property can outlive a manager that crashed. The window it names is then
        // gone, this read comes back empty and the manager is not taken as ready.
        const auto fromItself = Cardinals(connection_, fromRoot.front(), check, XCB_ATOM_WINDOW);
        if (fromItself.size() != 1 || fromItself.front() != fromRoot.front()) return false;
        // The compositor announces itself separately from window management, so the compositing
        // kind waits for both.
        return kind_ != Kind::Compositing || CompositorActive();
      },
      limit);
}

bool DesktopSession::WaitForTray(std::chrono::milliseconds limit) const {
  return PollUntil(
      [&] {
        // The order matters for cost: the watcher check, which starts a process, runs once the
        // tray selection is owned, and the window search comes last. lxqt-panel is not asked for
        // the older tray selection, only for the watcher.
        return (kind_ == Kind::NotifierOnly || TrayAvailable()) && StatusNotifierWatcherAvailable() &&
               PanelArea().has_value();
      },
      limit, 100ms);
}

// Returns x, y, width and height of the area that panels leave free on the current desktop, or
// nothing when the window manager has not published it.
std::optional<std::array<int, 4>> DesktopSession::WorkArea() const {
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) return std::nullopt;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  const auto areas = Cardinals(connection_, root, Atom(connection_, "_NET_WORKAREA"), XCB_ATOM_CARDINAL);
  const auto current = Cardinals(connection_, root, Atom(connection_, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
  // A manager that does not name a current desktop is read as being on the first one.
  const std::size_t desktop = current.empty() ? 0 : current.front();
  // The property holds four numbers for each desktop. Desktop 1 uses values 4 to 7, so at least 8
  // must be there.
  if (areas.size() < 4 * (desktop + 1)) return std::nullopt;
  const auto* area = &areas[4 * desktop];
  return std::array<int, 4>{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                            static_cast<int>(area[3])};
}

std::optional<std::array<int, 4>> DesktopSession::PanelArea() const {
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) return std::nullopt;
  // The panel's bar is a client window (maybe inside a frame) of the panel's class that is
  // wider than the small hidden windows GTK keeps.
  const std::string panelClass =
      kind_ == Kind::NotifierOnly ? std::string("\0lxqt-panel", 11) : std::string("\0Xfce4-panel", 12);
  std::vector<xcb_window_t> pending{xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root};
  // Searches the root's children and two levels below them, outer windows first, which reaches a
  // client inside a frame.
  for (int depth = 0; depth < 3 && !pending.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (const xcb_window_t parent : pending) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr));
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = children[i];
        // Queued before the checks that skip a window, so that a frame without the panel's class
        // still has its children searched.
        next.push_back(window);
        Reply<xcb_get_property_reply_t> klass(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
        // Windows can vanish between two requests; a missing reply skips that window and the
        // search goes on.
        if (!klass || klass->format != 8) continue;
        const std::string value(static_cast<const char*>(xcb_get_property_value(klass.get())),
                                static_cast<std::size_t>(xcb_get_property_value_length(klass.get())));
        // WM_CLASS is two strings, each ended by a zero byte. The leading zero in the search text
        // ties the match to the start of the second one, the class. The text was built with an
        // explicit length, because otherwise it would stop at that zero, be empty and match any
        // window.
        if (value.find(panelClass) == std::string::npos) continue;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (geometry->width < 100) continue;
        // A window's geometry is relative to its parent, which may be a frame, so its corner is
        // translated to root coordinates.
        Reply<xcb_translate_coordinates_reply_t> where(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, tree->root, 0, 0), nullptr));
        if (!where) continue;
        return std::array<int, 4>{where->dst_x, where->dst_y, geometry->width, geometry->height};
      }
    }
    pending = std::move(next);
  }
  return std::nullopt;
}

// Creates and maps a window that looks like an ordinary application's and returns its id without
// waiting for it to show; the callers do that. Sizes and positions must fit X's 16-bit fields.
std::uint32_t DesktopSession::MakeWindow(int x, int y, int width, int height, bool maximized) {
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) return XCB_NONE;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const xcb_window_t window = xcb_generate_id(connection_);
  // The values must stand in the order of their mask bits: background pixel before event mask.
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  static const char kClass[] = "desktop-test\0DesktopTestWindow";
  // The size includes the final zero byte, as both parts of WM_CLASS are zero-terminated. The
  // title below is sent without one.
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  static const char kTitle[] = "An application";
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof kTitle - 1, kTitle);
  // WM_NORMAL_HINTS: the position and size are the program's own choice.
  std::uint32_t hints[18] = {};
  // The two flags come to 3 and say which of the 18 fields count; the rest stay zero. Without the
  // position flag a window manager may place the window where it likes.
  hints[0] = 1 | 2;  // USPosition | USSize
  hints[1] = static_cast<std::uint32_t>(x);
  hints[2] = static_cast<std::uint32_t>(y);
  hints[3] = static_cast<std::uint32_t>(width);
  hints[4] = static_cast<std::uint32_t>(height);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                      18, hints);
  const xcb_atom_t normal = Atom(connection_, "_NET_WM_WINDOW_TYPE_NORMAL");
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, Atom(connection_, "_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 1, &normal);
  if (maximized) {
    // Asked before mapping: the window manager applies the state as it takes the window on.
    const xcb_atom_t state[] = {Atom(connection_, "_NET_WM_STATE_MAXIMIZED_VERT"),
                                Atom(connection_, "_NET_WM_STATE_MAXIMIZED_HORZ")};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, Atom(connection_, "_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, 2, state);
  }
  // Mapping comes after the properties, because the window manager reads them when it takes the
  // window on.
  xcb_map_window(connection_, window);
  xcb_flush(connection_);
  // The destructor destroys what is in this list, and CloseWindow accepts only windows found in
  // it.
  windows_.push_back(window);
  return window;
}

// Returns XCB_NONE when the window is not viewable within 10 seconds. It still exists then, and
// the destructor removes it.
std::uint32_t DesktopSession::OpenWindow(int x, int y, int width, int height) {
  const xcb_window_t window = MakeWindow(x, y, width, height, false);
  if (window == XCB_NONE) return XCB_NONE;
  const bool shown = PollUntil(
      [&] {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      },
      10s);
  // A moment for the window manager to finish placing it and (compositing) to paint it.
  std::this_thread::sleep_for(300ms);
  return shown ? window : XCB_NONE;
}

std::uint32_t DesktopSession::OpenMaximizedWindow() {
  const auto area = WorkArea();
  if (!area) return XCB_NONE;
  // Starts 50 pixels inside the work area at 400 by 300, so on a larger work area it can cover the
  // whole only if the maximized state was really applied.
  const xcb_window_t window = MakeWindow((*area)[0] + 50, (*area)[1] + 50, 400, 300, true);
  if (window == XCB_NONE) return XCB_NONE;
  const auto& [left, top, width, height] = *area;
  const bool covers = PollUntil(
      [&] {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
        // The frame is measured, not the client: with a title bar the client alone is smaller than
        // the work area.
        const auto placement = TopLevelOf(connection_, window);
        if (!placement) return false;
        const auto& [x, y, w, h] = placement->area;
        // Covering is enough, an exact match is not asked for. With a work area of 0, 0, 1024,
        // 740, a frame at -1, -1 of 1026 by 742 passes, since its right edge is 1025 and its
        // bottom edge 741.
        return x <= left && y <= top && x + w >= left + width && y + h >= top + height;
      },
      10s);
  std::this_thread::sleep_for(300ms);
  return covers ? window : XCB_NONE;
}

// Ignores windows that this session did not make or has already closed.
void DesktopSession::CloseWindow(std::uint32_t window) {
  const auto found = std::find(windows_.begin(), windows_.end(), window);
  if (found == windows_.end()) return;
  windows_.erase(found);
  xcb_destroy_window(connection_, window);
  // A round trip whose answer does not matter. The server handles one client's requests in order,
  // so once the reply is here the window is destroyed, and another client that looks will not find
  // it.
  Reply<xcb_get_input_focus_reply_t> done(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// Asks the process to end, kills it after the grace period and reaps it either way. The bus is not
// ended through this, because reaping it would free the group's number before the sweep.
void DesktopSession::End(Child& child, std::chrono::milliseconds grace) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  if (!PollUntil([&] { return ::waitpid(child.pid, nullptr, WNOHANG) == child.pid; }, grace, 20ms)) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  // Marks the child as stopped, so a second call does not signal a pid that may by then belong to
  // another process.
  child.pid = -1;
}

// Joins the logs of the programs this session started; a name without a file is skipped. The names
// must match those passed to Spawn, or that program's output will not appear.
std::string DesktopSession::Log() const {
  std::string text;
  for (const char* name :
       {"dbus-daemon", "openbox", "xfwm4", "xfce4-panel", "lxqt-panel", "xfdesktop", "pcmanfm-qt", "caja", "gsettings"}) {
    const fs::path log = folder_ / (std::string(name) + ".log");
    if (!fs::exists(log)) continue;
    text += "---- " + std::string(name) + " ----\n" + ReadFile(log);
  }
  return text;
}

// Gives the icon manager's stored background settings as text, one line for each, so that two
// calls can be compared. Without an icon manager the result is empty.
std::string DesktopSession::IconManagerBackgroundSetting() const {
  using platform::linux_desktop::RunTool;
  std::string setting;
  if (options_.icons == Icons::PcmanfmQt) {
    std::ifstream in(folder_ / "config" / "pcmanfm-qt" / "default" / "settings.conf");
    std::string line;
    while (std::getline(in, line)) {
      for (const char* key : {"Wallpaper=", "WallpaperMode=", "BgColor="}) {
        // The lines are kept as they stand and in the file's order; other settings are left out so
        // that they do not affect a comparison.
        if (line.starts_with(key)) setting += line + "\n";
      }
    }
    return setting;
  }
  // The first two keys belong to caja and the last two to xfdesktop. Those of the other program
  // are skipped below, so each manager gives two lines.
  for (const char* key : {"picture-filename", "picture-options", "last-image", "image-style"}) {
    std::vector<std::string> argv;
    if (options_.icons == Icons::Caja && std::string_view(key).starts_with("picture")) {
      // The session's store, whatever this process's own settings folders are.
      argv = {"/usr/bin/env", "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
              "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(), "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
              "GSETTINGS_BACKEND=dconf", "/usr/bin/gsettings", "get", "org.mate.background", key};
    } else if (options_.icons == Icons::Xfdesktop && !std::string_view(key).starts_with("picture")) {
      argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "/usr/bin/xfconf-query", "-c", "xfce4-desktop",
              "-p", std::string("/backdrop/screen0/monitorscreen/workspace0/") + key};
    } else {
      continue;
    }
    // A tool that gives no value leaves a "?" line, which keeps the number of lines the same.
    setting += RunTool(argv, 5s).value_or("?") + "\n";
  }
  return setting;
}

// Links the dconf folder of another settings home to this session's, so that a program run with
// that home works on the same database as caja. The target is created first, and an entry already
// at the link's place is left as it is.
void DesktopSession::ShareSettingsStoreWith(const fs::path& configHome) const {
  std::error_code error;
  fs::create_directories(folder_ / "config" / "dconf", error);
  fs::create_directories(configHome, error);
  fs::create_directory_symlink(folder_ / "config" / "dconf", configHome / "dconf", error);
}

// Names the first thing missing, with the package in parentheses where one is given, or returns an
// empty string when the icon manager can run. dconf-service is needed to store the settings made
// for caja.
std::string DesktopSession::MissingIconManager(Icons icons) {
  if (icons == Icons::Xfdesktop && !FoundOnPath("xfdesktop")) return "xfdesktop (xfdesktop4)";
  if (icons == Icons::Xfdesktop && !FoundOnPath("xfconf-query")) return "xfconf-query (xfconf)";
  if (icons == Icons::PcmanfmQt && !FoundOnPath("pcmanfm-qt")) return "pcmanfm-qt";
  if (icons == Icons::Caja && !FoundOnPath("caja")) return "caja";
  if (icons == Icons::Caja && !FoundOnPath("gsettings")) return "gsettings (libglib2.0-bin)";
  if (icons == Icons::Caja && ::access("/usr/libexec/dconf-service", X_OK) != 0) return "dconf-service (dconf-service)";
  return {};
}

const char* DesktopSession::Name(Icons icons) {
  switch (icons) {
    case Icons::None:
      return "None";
    case Icons::Xfdesktop:
      return "Xfdesktop";
    case Icons::PcmanfmQt:
      return "PcmanfmQt";
    case Icons::Caja:
      return "Caja";
  }
  return "Unknown";
}

// Starts an icon manager and returns whether its desktop window appeared within the start limit.
bool DesktopSession::StartIcons(Icons icons) {
  // One that already runs is kept, whichever kind was asked for now, and the answer is whether its
  // window is up.
  if (icons_.pid > 0 && !ProcessEnded(icons_.pid)) return IconsWindow() != XCB_NONE;
  if (icons == Icons::None) return false;
  // Has to be set before Spawn: Environment() picks the settings backend by it, and IconsWindow()
  // the window class to look for.
  options_.icons = icons;
  if (icons == Icons::Xfdesktop) {
    icons_ = {"xfdesktop", Spawn("xfdesktop", {"/usr/bin/xfdesktop", "--sm-client-disable"})};
  } else if (icons == Icons::PcmanfmQt) {
    icons_ = {"pcmanfm-qt", Spawn("pcmanfm-qt", {"/usr/bin/pcmanfm-qt", "--desktop"})};
  } else {
    // The user's own background (the fixture's dark purple, no picture), then caja.
    for (const auto& [key, value] : {std::pair{"picture-filename", "''"}, std::pair{"picture-options", "'zoom'"},
                                     std::pair{"primary-color", "'#802060'"}, std::pair{"color-shading-type", "'solid'"}}) {
      // Each setting is written and its process waited for before the next, so caja finds them all
      // when it starts. The inner quotes belong to the value, as gsettings reads text in that
      // form.
      const pid_t setter = Spawn("gsettings", {"/usr/bin/gsettings", "set", "org.mate.background", key, value});
      if (setter <= 0 || ::waitpid(setter, nullptr, 0) != setter) return false;
    }
    icons_ = {"caja", Spawn("caja", {"/usr/bin/caja", "-n", "--force-desktop"})};
  }
  // Shown once its desktop window is up; a moment more for it to paint its background.
  const bool shown = icons_.pid > 0 && PollUntil([&] { return IconsWindow() != XCB_NONE; }, kStartLimit, 100ms);
  if (shown) std::this_thread::sleep_for(500ms);
  return shown;
}

void DesktopSession::StopIcons() {
  End(icons_, kGrace);
  // From here on running() no longer expects an icon manager.
  options_.icons = Icons::None;
  PollUntil([&] { return IconsWindow() == XCB_NONE; }, 10s, 50ms);
}

// Finds the icon manager's desktop window, or returns XCB_NONE. It must have the desktop window
// type, the program's class and be viewable; the class alone would also match its other windows.
std::uint32_t DesktopSession::IconsWindow() const {
  if (connection_ == nullptr || xcb_connection_has_error(connection_)) return XCB_NONE;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  const xcb_atom_t type = Atom(connection_, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t desktop = Atom(connection_, "_NET_WM_WINDOW_TYPE_DESKTOP");
  // The leading zero byte ties the match to the class part of WM_CLASS, as in PanelArea, and the
  // given length keeps that byte in the string.
  const std::string klass = options_.icons == Icons::PcmanfmQt ? std::string("\0pcmanfm-qt", 11)
                            : options_.icons == Icons::Caja    ? std::string("\0Caja", 5)
                                                               : std::string("\0Xfdesktop", 10);
  // The root's children and their children: a window manager's frame holds the client.
  std::vector<xcb_window_t> level{root};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<xcb_window_t> next;
    for (const xcb_window_t parent : level) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr));
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
    }
    for (const xcb_window_t window : next) {
      const auto types = Cardinals(connection_, window, type, XCB_ATOM_ATOM);
      // The type property may list several types in order of preference, so the desktop type
      // counts at whatever place it stands.
      if (std::find(types.begin(), types.end(), desktop) == types.end()) continue;
      Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
      if (!name || name->format != 8) continue;
      const std::string value(static_cast<const char*>(xcb_get_property_value(name.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
      if (value.find(klass) == std::string::npos) continue;
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return window;
    }
    level = std::move(next);
  }
  return XCB_NONE;
}

// A new kind has to be added here by hand, and likewise to Name() and to the choices of programs.
std::vector<DesktopSession::Kind> AllDesktops() {
  return {DesktopSession::Kind::OpenboxPanel, DesktopSession::Kind::Compositing, DesktopSession::Kind::NotifierOnly};
}

// Compares channel by channel, limit included: with a tolerance of 3, 100 against 103 passes and
// 100 against 104 fails, however close the other two are.
bool Near(const Bgr& pixel, const Bgr& expected, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(pixel[i] - expected[i]) > tolerance) return false;
  }
  return true;
}

std::string Show(const Bgr& pixel) {
  return "bgr(" + std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + ")";
}

// Runs xdotool, waits for it and returns true only when it exits with 0. Unlike the session's
// programs, it inherits the test's environment and is found through its PATH; the display is
// changed in the forked child alone.
bool Xdotool(const std::string& display, const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execvp returns only on failure. The child then leaves with 127, the shell's code for a
    // command not found, through _exit, which does not run the test process's exit handlers or
    // flush its buffers a second time.
    argv.push_back(nullptr);
    ::execvp("xdotool", argv.data());
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quor::test
