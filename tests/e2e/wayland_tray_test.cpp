// The tray on Wayland: Qt's status-notifier icon, registered with the watcher of a real bar
// (waybar, on sway headless, over a private session bus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/sway_session.h"
#include "support/temp_dir.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A shell command's output (and whether it ended with 0).
std::string Shell(const std::string& command, bool* ok = nullptr) {
  // popen runs the text through the shell, so the quoting, redirections and `&` in the callers'
  // commands take effect.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr && text.size() < (1u << 20)) text += buffer;
  const int status = ::pclose(pipe);
  if (ok != nullptr) *ok = status == 0;
  return text;
}

// A session bus of the test's own; ended with the object.
class SessionBus {
 public:
  SessionBus() {
    // With --fork the first process prints the address, then the daemon's process id on a second
    // line, and ends while the daemon goes on in the background. Without a first line the address
    // stays empty, which the test asserts against.
    const std::string out = Shell("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    const auto newline = out.find('\n');
    if (newline == std::string::npos) return;
    address_ = out.substr(0, newline);
    pid_ = std::atoi(out.c_str() + newline + 1);
  }
  ~SessionBus() {
    // pid_ is -1 when no daemon was started and 0 when atoi found no digits. kill would take those
    // as every process it may signal and as the test's own process group, so only a positive id
    // gets through.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  // dbus-send --print-reply with `arguments`.
  std::string Send(const std::string& arguments, bool* ok = nullptr) const {
    // The quotes keep the shell from interpreting characters of the address. Error replies are
    // merged into the returned text, so a polling caller simply doesn't find what it searches for.
    return Shell("dbus-send --bus='" + address_ + "' --print-reply --reply-timeout=3000 " + arguments + " 2>&1", ok);
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

TEST(WaylandTrayTest, TheIconRegistersWithTheBarsWatcherAndItsMenuOpens) {
  const std::string missing = test::SwaySession::MissingPrograms();
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  QUOR_NEED(::access("/usr/bin/waybar", X_OK) == 0, "not installed: waybar (scripts/install-deps)");
  test::SwaySession sway(640, 480);
  ASSERT_TRUE(sway.running()) << sway.Log();
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  test::TempDir home;
  test::WriteFile(home.path() / "bar.json",
                  json{{"layer", "top"}, {"position", "top"}, {"height", 28}, {"modules-right", {"tray"}}}.dump());
  test::WriteFile(home.path() / "bar.css", "* { font-size: 12px; }\n");
  // env -i drops the environment of the test run, so the bar cannot reach the developer's own
  // session bus or compositor.
  const std::string environment = "env -i HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" + home.path().string() +
                                  "' WAYLAND_DISPLAY='" + sway.socket() + "' DBUS_SESSION_BUS_ADDRESS='" +
                                  bus.address() + "' PATH=/usr/bin:/bin ";
  // The output must go to a file: Shell reads until the pipe closes, and a background bar that
  // held its end open would keep Shell waiting.
  Shell(environment + "setsid waybar -c '" + (home.path() / "bar.json").string() + "' -s '" +
        (home.path() / "bar.css").string() + "' > '" + (home.path() / "waybar.log").string() + "' 2>&1 &");
  // Ended however the test ends.
  const std::shared_ptr<void> endBar(nullptr, [&](void*) { Shell("pkill -f 'waybar -c " + home.path().string() + "'"); });
  // The program is started only after the watcher's name has an owner, so there is something for
  // its icon to register with.
  ASSERT_TRUE(test::Eventually([&] {
    return bus.Send("--dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher")
               .find("boolean true") != std::string::npos;
  }, 15s)) << test::ReadFile(home.path() / "waybar.log");

  ASSERT_TRUE(test::WaitForFreePort(38183, 10s));
  test::ProgramProcess program(home.path(), "", {"WAYLAND_DISPLAY=" + sway.socket(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  std::string items;
  EXPECT_TRUE(test::Eventually([&] {
    items = bus.Send("--dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get "
                     "string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems");
    return items.find("StatusNotifierItem") != std::string::npos;
  }, 20s)) << items << program.Log() << test::ReadFile(home.path() / "waybar.log");
  // An item is listed as its unique bus name followed by an object path. From
  // \":1.7/StatusNotifierItem\" this finds the quote before the colon, and the cut from the colon
  // up to the slash gives :1.7.
  const auto at = items.find("\":");
  ASSERT_NE(at, std::string::npos) << items;
  const std::string item = items.substr(at + 1, items.find('/', at) - at - 1);
  const std::string call = "gdbus call --address '" + bus.address() + "' --dest " + item + " --object-path ";

  // A host that draws menus (waybar, KDE) reads ours over dbusmenu and sends the choice back.
  std::string path = Shell(call + "/StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
                                  "org.kde.StatusNotifierItem Menu 2>&1");
  // The match holds iterators into `path`, so that string must stay alive and unchanged while
  // `found` is read. A reply such as (<objectpath '/MenuBar'>,) yields /MenuBar as group 1.
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(path, m, std::regex("objectpath '([^']+)'"));
    return m;
  }();
  ASSERT_FALSE(found.empty()) << path;
  const std::string menu = found[1];
  ASSERT_NE(menu, "/NO_DBUSMENU");
  Shell(call + menu + " --method com.canonical.dbusmenu.AboutToShow 0 2>&1");
  // Parent 0 is the menu's root, depth -1 asks for all levels and the empty list for all
  // properties. The `--` keeps gdbus from reading -1 as an option.
  const std::string layout = Shell(call + menu + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>&1");
  std::smatch pause;
  // An entry is printed as its id followed by its properties, so (5, {'label': <'Pause'> gives 5.
  // [^}]* stops at the end of one property set, which keeps the id of one entry from being paired
  // with the label of a later one.
  ASSERT_TRUE(std::regex_search(layout, pause, std::regex(R"(\((\d+), \{[^}]*'label': <'Pause'>)"))) << layout;
  EXPECT_THAT(layout, ::testing::HasSubstr("'label': <'Exit'>"));
  // The click is sent with the id read from the layout, and its effect is observed through the
  // program's log, since the call's own reply says nothing about pausing.
  Shell(call + menu + " --method com.canonical.dbusmenu.Event " + pause[1].str() + " clicked '<0>' 0 2>&1");
  EXPECT_TRUE(test::Eventually([&] { return program.Log().find("Wallpaper paused: the user's choice") != std::string::npos; }))
      << program.Log();

  // A host that only activates the icon (swaybar): the menu comes as a small floating window
  // (a submenu the pointer rests on, as another), never as a window of the layout.
  Shell(call + "/StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 600 10 2>&1");
  std::string tree;
  EXPECT_TRUE(test::Eventually([&] {
    tree = sway.Message({"-t", "get_tree"}).value_or("");
    return tree.find("com.tarvane.QuorLiveWallpaper") != std::string::npos;
  }, 10s)) << program.Log();
  const json root = json::parse(tree, nullptr, false);
  std::vector<std::string> tiled, floating;
  // The lambda calls itself, hence a std::function captured by reference. Once the walk enters
  // floating_nodes, everything below counts as floating, including ordinary child nodes.
  std::function<void(const json&, bool)> walk = [&](const json& node, bool isFloating) {
    if (node.value("app_id", "") == "com.tarvane.QuorLiveWallpaper") (isFloating ? floating : tiled).push_back(node.value("name", ""));
    for (const auto& child : node.value("nodes", json::array())) walk(child, isFloating);
    for (const auto& child : node.value("floating_nodes", json::array())) walk(child, true);
  };
  walk(root, false);
  EXPECT_THAT(tiled, ::testing::IsEmpty());
  // Contains rather than an exact list, because an open submenu may add a second floating window.
  EXPECT_THAT(floating, ::testing::Contains("Tarvane Quor Live Wallpaper"));
  sway.Message({"[app_id=com.tarvane.QuorLiveWallpaper]", "kill"});
  // Exit code 0 shows that the program handled the request to end and shut down in order, after
  // its menu window was closed.
  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
}

}  // namespace
}  // namespace quor
