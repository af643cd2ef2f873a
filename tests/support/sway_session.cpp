/*
 * Runs a headless sway in its own process group and temporary runtime folder, reads its outputs
 * back as pixels and puts a plain coloured window on it. A session spawns the compositor, then
 * asks through swaymsg until it answers; only then is the Wayland socket path set, which grim and
 * the test window connect with. The window sets up its connection in the constructor and then
 * leaves it to a thread of its own until the destructor joins that thread.
 */
#include "support/sway_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "xdg-shell-client-protocol.h"

namespace quor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "quor-sway";

struct Ran {
  int exitCode = -1;
  std::string out;
};

// `argv` to its end (at most `limit`) with `environment`, its standard output read.
Ran Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        std::chrono::milliseconds limit = 10s) {
  Ran ran;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The spawn call wants mutable char pointers, so the strings are copied. The pointers refer into
  // these vectors, which must not change once they are taken.
  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = ::posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) == 0;
  // The write end in this process has to be closed before reading, since the loop below sees end
  // of file only when no writer is left.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  // Output is drained before waiting for the exit: a program that writes more than the pipe holds,
  // such as grim with an image, would otherwise block and not finish. Each pass polls for no
  // longer than the time left.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    ran.out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(10ms);
  if (::waitpid(pid, &status, WNOHANG) == pid || WIFEXITED(status)) {
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ran;
}

bool Installed(const char* program) {
  for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The user sway runs as: ourselves, unless we are root (then the system user, made now).
std::optional<passwd> SwayUser() {
  if (::geteuid() != 0) {
    const passwd* self = ::getpwuid(::geteuid());
    return self != nullptr ? std::optional<passwd>(*self) : std::nullopt;
  }
  // Tests run side by side would all make it at once: one at a time, the others find it.
  const int lock = ::open("/tmp/quor-sway-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Blocks until another holder closes its descriptor. The lookup comes after the lock, so a
  // process that waited finds the user and skips useradd. Without a lock file it goes ahead
  // unlocked.
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (::getpwnam(kUser) == nullptr) {
    Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  }
  if (lock >= 0) ::close(lock);
  const passwd* user = ::getpwnam(kUser);
  return user != nullptr ? std::optional<passwd>(*user) : std::nullopt;
}

}  // namespace

std::string SwaySession::MissingPrograms() {
  std::string missing;
  for (const char* program : {"sway", "swaymsg", "grim"}) {
    if (!Installed(program)) missing += std::string(missing.empty() ? "" : " ") + program;
  }
  return missing;
}

SwaySession::SwaySession(int width, int height) {
  const auto user = SwayUser();
  if (!user) return;
  char folder[] = "/tmp/quor-sway-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  // Stored at once so that the destructor removes the folder even when a later step returns early.
  folder_ = folder;
  std::ofstream(folder_ / "config") << "xwayland disable\n"
                                    << "output HEADLESS-1 resolution " << width << "x" << height << " position 0 0\n"
                                    // Windows without borders or title: a covered output shows only the window.
                                    << "default_border none\n"
                                    << "default_floating_border none\n"
                                    << "font pango:monospace 1\n";
  // The folder holds just the configuration so far. A failure here is passed over; the folder's
  // own chown below is checked, because sway must create its sockets there.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    [[maybe_unused]] const int ignored = ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
  }
  if (::chown(folder, user->pw_uid, user->pw_gid) != 0 || ::chmod(folder, 0700) != 0) return;

  // This is the child's whole environment, so a WAYLAND_DISPLAY of the desktop running the tests
  // does not reach sway. XDG_RUNTIME_DIR puts the sockets into the folder searched below.
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "HOME=" + folder_.string(),
                                       "XDG_RUNTIME_DIR=" + folder_.string(),
                                       "WLR_BACKENDS=headless",
                                       "WLR_RENDERER=pixman",
                                       "WLR_LIBINPUT_NO_DEVICES=1"};
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"runuser", "-u", kUser, "--"};
  for (const char* part : {"sway", "-c"}) argv.emplace_back(part);
  argv.push_back((folder_ / "config").string());

  const std::string log = (folder_ / "sway.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 asks for a new group whose id is the child's pid. The destructor can then signal the
  // child and what it started together through the negative id.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : environment) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = ::posix_spawnp(&pid, a[0], &actions, &attributes, a.data(), e.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!spawned) return;
  // Set before the wait for readiness, so a session that does not come up is still stopped by the
  // destructor.
  group_ = pid;

  // Ready once both sockets are there and the IPC answers.
  std::string socket, ipc;
  const bool up = Eventually(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error)) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket = entry.path().string();
          if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) ipc = entry.path().string();
        }
        if (socket.empty() || ipc.empty()) return false;
        // Message() reads ipc_, so it has to be set before the first request.
        ipc_ = ipc;
        return Message({"-t", "get_version"}).has_value();
      },
      15s);
  // running() tests this path, so after a timeout the session counts as not running although ipc_
  // may be set.
  if (up) socket_ = socket;
}

SwaySession::~SwaySession() {
  // Without this guard the initial -1 would be negated to 1, and the signal would go to the init
  // process.
  if (group_ > 0) {
    ::kill(-group_, SIGTERM);
    if (!Eventually([&] { return ::waitpid(group_, nullptr, WNOHANG) == group_; }, 5s)) {
      ::kill(-group_, SIGKILL);
      ::waitpid(group_, nullptr, 0);
    }
    ::kill(-group_, SIGKILL);  // whatever sway started
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

std::optional<std::string> SwaySession::Message(const std::vector<std::string>& arguments) const {
  if (ipc_.empty()) return std::nullopt;
  std::vector<std::string> argv{"swaymsg", "-s", ipc_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Ran ran = Run(argv, {"PATH=/usr/bin:/bin"});
  if (ran.exitCode != 0) return std::nullopt;
  return ran.out;
}

std::string SwaySession::AddOutput(int width, int height, int x, int y) {
  if (!Message({"create_output"})) return {};
  // The counter starts at 1 for HEADLESS-1, so the first added output is HEADLESS-2. It moves once
  // sway has created the output, even if setting the mode then fails, and does not go down on
  // removal.
  const std::string name = "HEADLESS-" + std::to_string(++outputs_);
  if (!Message({"output", name, "mode", std::to_string(width) + "x" + std::to_string(height), "position",
                std::to_string(x), std::to_string(y)})) {
    return {};
  }
  return name;
}

bool SwaySession::RemoveOutput(const std::string& name) { return Message({"output", name, "disable"}).has_value(); }

std::string SwaySession::Log() const {
  std::ifstream in(folder_ / "sway.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 8000 ? all.substr(all.size() - 8000) : all;
}

// ---- the screen ---------------------------------------------------------------------------

Screen Screen::Grab(const SwaySession& session, const std::string& output) {
  Screen screen;
  const Ran ran = Run({"grim", "-t", "ppm", "-o", output, "-"}, {"PATH=/usr/bin:/bin", "WAYLAND_DISPLAY=" + session.socket()});
  if (ran.exitCode != 0) return screen;
  // P6, width, height, 255, one whitespace, then the pixels.
  std::istringstream header(ran.out);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  header >> magic >> width >> height >> maximum;
  if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255 || !header) return screen;
  // tellg stands right after 255, and one more byte skips the whitespace. With P6, 200 100 and 255
  // on three lines that is 14 + 1 = 15, followed by 200 * 100 * 3 = 60000 pixel bytes.
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
  if (ran.out.size() < start + bytes) return screen;
  screen.width_ = width;
  screen.height_ = height;
  screen.rgb_.assign(ran.out.begin() + static_cast<std::ptrdiff_t>(start),
                     ran.out.begin() + static_cast<std::ptrdiff_t>(start + bytes));
  return screen;
}

std::array<std::uint8_t, 3> Screen::Pixel(int x, int y) const {
  // An empty screen has width 0, so it gives black everywhere; test empty() before expecting
  // black.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0};
  // Rows have no padding. In a picture 100 wide, (3, 2) starts at (2 * 100 + 3) * 3 = 609. PPM
  // stores red first, so bytes 611, 610 and 609 are returned in that order.
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {rgb_[at + 2], rgb_[at + 1], rgb_[at]};
}

// ---- an application window ------------------------------------------------------------------

struct WaylandWindow::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* base = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  // Kept until the destructor, since no release event is listened for and the compositor may still
  // be reading a buffer.
  std::vector<wl_buffer*> buffers;
  std::array<std::uint8_t, 3> bgr{};
  int width = 0, height = 0;  // from the toplevel's configure
  // The two atomics carry signals between the threads: shown from the event thread, stop to it.
  // The other members need no lock because the constructor fills them before the thread starts and
  // the destructor touches them after the join.
  std::atomic<bool> shown{false};
  std::atomic<bool> stop{false};
  std::thread thread;

  // A buffer of the configured size in the window's colour.
  void Draw() {
    const int w = width > 0 ? width : 200, h = height > 0 ? height : 200;
    const std::size_t size = static_cast<std::size_t>(w) * h * 4;
    const int fd = ::memfd_create("quor-test-window", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    auto* pixels = static_cast<std::uint32_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (pixels == MAP_FAILED) {
      ::close(fd);
      return;
    }
    // For bgr {10, 20, 30} the value is 0xFF1E140A. The format ignores the top byte.
    const std::uint32_t colour = 0xFF000000u | (std::uint32_t{bgr[2]} << 16) | (std::uint32_t{bgr[1]} << 8) | bgr[0];
    std::fill(pixels, pixels + static_cast<std::size_t>(w) * h, colour);
    ::munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    buffers.push_back(buffer);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, w, h);
    wl_surface_commit(surface);
    shown = true;
  }
};

WaylandWindow::WaylandWindow(const SwaySession& session, std::array<std::uint8_t, 3> bgr) : state_(new State) {
  State& s = *state_;
  s.bgr = bgr;
  s.display = wl_display_connect(session.socket().c_str());
  if (s.display == nullptr) return;
  // The listener tables are static because libwayland keeps only the pointer and reads them at
  // every event.
  static const wl_registry_listener registryListener{
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto& s = *static_cast<State*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
          s.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
          s.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
          // Version 1 limits the events to those of the first protocol version, so the two null
          // entries of the toplevel listener below are not called.
          s.base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        }
      },
      [](void*, wl_registry*, uint32_t) {}};
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &registryListener, &s);
  wl_display_roundtrip(s.display);
  if (s.compositor == nullptr || s.shm == nullptr || s.base == nullptr) return;
  static const xdg_wm_base_listener baseListener{[](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }};
  xdg_wm_base_add_listener(s.base, &baseListener, &s);
  s.surface = wl_compositor_create_surface(s.compositor);
  s.xdgSurface = xdg_wm_base_get_xdg_surface(s.base, s.surface);
  static const xdg_surface_listener surfaceListener{[](void* data, xdg_surface* surface, uint32_t serial) {
    // The configure must be acknowledged before the commit in Draw() that answers it. The
    // toplevel's configure arrives earlier, so width and height are already current.
    xdg_surface_ack_configure(surface, serial);
    static_cast<State*>(data)->Draw();
  }};
  xdg_surface_add_listener(s.xdgSurface, &surfaceListener, &s);
  s.toplevel = xdg_surface_get_toplevel(s.xdgSurface);
  static const xdg_toplevel_listener toplevelListener{
      [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
        auto& s = *static_cast<State*>(data);
        // The upper bound keeps the byte count within the int32 of the pool request: 8192 * 8192 *
        // 4 = 268435456. A size of 0 means the client chooses, and Draw() then takes 200.
        s.width = std::clamp(width, 0, 8192);
        s.height = std::clamp(height, 0, 8192);
      },
      [](void*, xdg_toplevel*) {}, nullptr, nullptr};
  xdg_toplevel_add_listener(s.toplevel, &toplevelListener, &s);
  xdg_toplevel_set_title(s.toplevel, "quor test window");
  xdg_toplevel_set_app_id(s.toplevel, "quor-test-window");
  // This first commit has no buffer and asks for the initial configure; attaching a buffer before
  // that is a protocol error.
  wl_surface_commit(s.surface);
  wl_display_flush(s.display);
  // Its own thread answers configures and pings while the test looks at the screen.
  s.thread = std::thread([&s] {
    const int fd = wl_display_get_fd(s.display);
    // Queued events have to be dispatched before a read can be prepared, and each successful
    // prepare needs one read or one cancel. The 50 ms poll bounds how long the destructor waits
    // for stop to be noticed.
    while (!s.stop) {
      while (wl_display_prepare_read(s.display) != 0) wl_display_dispatch_pending(s.display);
      wl_display_flush(s.display);
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) {
        if (wl_display_read_events(s.display) < 0) break;
      } else {
        wl_display_cancel_read(s.display);
      }
      if (wl_display_dispatch_pending(s.display) < 0) break;
    }
  });
  Eventually([&s] { return s.shown.load(); }, 5s);
}

WaylandWindow::~WaylandWindow() {
  State& s = *state_;
  s.stop = true;
  // The thread uses the display and the buffers until it ends, so the join comes before any
  // destruction. After an early return of the constructor there is no thread to join.
  if (s.thread.joinable()) s.thread.join();
  if (s.display != nullptr) {
    for (wl_buffer* b : s.buffers) wl_buffer_destroy(b);
    // xdg-shell wants the toplevel destroyed before its xdg_surface, and that one before the
    // wl_surface and the xdg_wm_base.
    if (s.toplevel != nullptr) xdg_toplevel_destroy(s.toplevel);
    if (s.xdgSurface != nullptr) xdg_surface_destroy(s.xdgSurface);
    if (s.surface != nullptr) wl_surface_destroy(s.surface);
    // Proxies still alive at the disconnect are never freed.
    if (s.base != nullptr) xdg_wm_base_destroy(s.base);
    if (s.shm != nullptr) wl_shm_destroy(s.shm);
    if (s.compositor != nullptr) wl_compositor_destroy(s.compositor);
    if (s.registry != nullptr) wl_registry_destroy(s.registry);
    wl_display_disconnect(s.display);
  }
  delete state_;
}

bool WaylandWindow::shown() const { return state_->shown.load(); }

}  // namespace quor::test
