#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quor::test {

// One top-level window as another program sees it.
struct ProbedWindow {
  xcb_window_t id = XCB_NONE;
  std::string instance;  // WM_CLASS, first part
  std::string klass;     // WM_CLASS, second part
  std::string title;     // WM_NAME
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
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
  // The root's children, bottom first.
  std::vector<ProbedWindow> Windows();
  // Shown runner windows (class "KKTessaryKK") that have drawn a frame, bottom first.
  std::vector<ProbedWindow> DrawnRunners();
  // Blue, green, red of one screen pixel.
  std::array<std::uint8_t, 3> Pixel(int x, int y);
  // One row of screen pixels, blue-green-red each.
  std::vector<std::array<std::uint8_t, 3>> Row(int x, int y, int width);
  // A plain, mapped, white application window.
  xcb_window_t OrdinaryWindow(int x, int y, int width, int height);
  void Sync();

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_atom_t pidAtom_ = XCB_NONE;
  xcb_atom_t readyAtom_ = XCB_NONE;
};

// Index of the first window of `klass` in a bottom-first list; -1 when none.
int IndexOfClass(const std::vector<ProbedWindow>& windows, const std::string& klass);
int IndexOfWindow(const std::vector<ProbedWindow>& windows, xcb_window_t id);

// The process's arguments as /proc shows them (the executable first); empty once it ended.
std::vector<std::string> CommandLineOf(pid_t pid);
// True when the process no longer runs (gone, or a zombie nobody reaped yet).
bool ProcessEnded(pid_t pid);

}  // namespace quor::test
