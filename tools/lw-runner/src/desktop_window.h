#pragma once

#include <cairo/cairo.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"

namespace lw {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// The monitors as the host lists them (RandR monitors in the server's order, the primary
// marked), and the part of the desktop a -monitor choice covers.
struct MonitorList {
  std::vector<Area> monitors;
  int primary = 0;
  Area bounds;
};
std::optional<Area> AreaFor(const MonitorChoice& choice, const MonitorList& list);

// The wallpaper's window: a desktop-type window of class "KKTessaryKK" behind everything
// but the host's own black background window, drawn through an off-screen buffer so a
// frame appears whole.
class DesktopWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // Null with the reason in `error` when there is no display or no such monitor.
  static std::unique_ptr<DesktopWindow> Open(const MonitorChoice& choice, const std::string& title,
                                             std::string& error);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  int Fd() const;
  // Reads every pending event. False once the connection to the server is gone.
  bool ProcessEvents(Clock::time_point now);
  // Keeps the window where it belongs in the stacking order, when a check is due.
  void KeepBehind(Clock::time_point now);
  Clock::time_point NextStackCheck() const { return nextStackCheck_; }

  // Fully covered windows need no drawing.
  bool Covered() const { return covered_; }
  // Something asks for a full repaint (exposed, resized).
  bool TakeDamage();

  int Width() const { return area_.width; }
  int Height() const { return area_.height; }

  // Draw into the returned context, then Present.
  cairo_t* BeginFrame();
  void Present();

 private:
  DesktopWindow() = default;
  bool Create(const MonitorChoice& choice, const std::string& title, std::string& error);
  MonitorList ReadMonitors();
  void Place(const Area& area);
  void MakeBuffer();
  void ReleaseBuffer();
  xcb_atom_t Atom(const char* name);
  void WaitForLastFrame();

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_visualtype_t* visual_ = nullptr;
  xcb_window_t parent_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  MonitorChoice choice_;
  Area area_;
  bool randr_ = false;
  std::uint8_t randrEventBase_ = 0;
  xcb_atom_t readyAtom_ = XCB_NONE;

  xcb_pixmap_t buffer_ = XCB_NONE;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cairo_ = nullptr;
  std::optional<xcb_get_input_focus_cookie_t> frameInFlight_;
  bool firstFramePresented_ = false;

  bool covered_ = false;
  bool damaged_ = true;
  bool stackCheckWanted_ = true;
  Clock::time_point nextStackCheck_{};
};

}  // namespace lw
