#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quor::test {

// One window as another program sees it. A top-level window stands for the client a window
// manager's frame holds: `id` is the frame, `client` the window inside it (the same window
// when there is no frame).
struct ProbedWindow {
  xcb_window_t id = XCB_NONE;
  xcb_window_t client = XCB_NONE;
  xcb_window_t parent = XCB_NONE;  // the window it is a child of (the root for top-level ones)
  std::string instance;  // WM_CLASS, first part
  std::string klass;     // WM_CLASS, second part
  std::string title;     // WM_NAME
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  pid_t pid = 0;       // _NET_WM_PID, 0 when not set
  bool drawn = false;  // a runner's "_LW_RUNNER_READY" mark
};

// The test's own client of an X server: reads the stacking order, window details and
// pixels, and makes ordinary windows, as another program on the desktop would.
class DesktopProbe {
 public:
  explicit DesktopProbe(const std::string& display);
  ~DesktopProbe();
  DesktopProbe(const DesktopProbe&) = delete;
  DesktopProbe& operator=(const DesktopProbe&) = delete;

  bool connected() const;
  // The root's children, bottom first, each described by its client.
  std::vector<ProbedWindow> Windows();
  // Every window of `klass`, at any depth (in the host's background window, in a frame),
  // in tree order.
  std::vector<ProbedWindow> WindowsOfClass(const std::string& klass);
  // Shown runner windows (class "KKTessaryKK") that have drawn a frame, wherever they are.
  std::vector<ProbedWindow> DrawnRunners();
  // The host's background window (class "QuorLWBackgroundClass"), wherever it is; 0 when none.
  xcb_window_t BackgroundWindow();
  // A window of class "KKTessaryKK" as an older runner makes it: top-level, of a colour
  // (0xRRGGBB), mapped. Made on a connection of its own, so a test can tell it from the
  // probe's; it goes when the probe goes.
  xcb_window_t TopLevelRunnerWindow(int x, int y, int width, int height, std::uint32_t rgb);
  // Blue, green, red of one screen pixel.
  std::array<std::uint8_t, 3> Pixel(int x, int y);
  // One row of screen pixels, blue-green-red each.
  std::vector<std::array<std::uint8_t, 3>> Row(int x, int y, int width);
  // A plain, mapped, white application window.
  xcb_window_t OrdinaryWindow(int x, int y, int width, int height);
  void CloseWindow(xcb_window_t window);
  void Sync();

 private:
  ProbedWindow Describe(xcb_window_t id, xcb_window_t parent);

  xcb_connection_t* connection_;
  std::string display_;
  xcb_connection_t* other_ = nullptr;  // the "older runner"'s own connection
  xcb_screen_t* screen_ = nullptr;
  xcb_atom_t pidAtom_ = XCB_NONE;
  xcb_atom_t readyAtom_ = XCB_NONE;
};

// Index of the first window of `klass` in a bottom-first list; -1 when none.
int IndexOfClass(const std::vector<ProbedWindow>& windows, const std::string& klass);
// Index of the window (as frame or client); -1 when none.
int IndexOfWindow(const std::vector<ProbedWindow>& windows, xcb_window_t id);

// The process's arguments as /proc shows them (the executable first); empty once it ended.
std::vector<std::string> CommandLineOf(pid_t pid);
// True when the process no longer runs (gone, or a zombie nobody reaped yet).
bool ProcessEnded(pid_t pid);
// The state letter /proc shows for it ('S' sleeping, 'T' stopped, 'Z' ended); '?' when gone.
char ProcessState(pid_t pid);

}  // namespace quor::test
