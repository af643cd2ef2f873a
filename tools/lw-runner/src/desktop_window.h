#pragma once

#include <cairo/cairo.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "wallpaper_window.h"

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

// The wallpaper's window, of class "KKTessaryKK", drawn through an off-screen buffer so a
// frame appears whole. Where the host shows its background window (class
// "QuorLWBackgroundClass") the window is a child of it, which no window manager touches;
// when that window goes (the host ended or made it anew) ours goes with it, and a new one
// is made in the host's next background window. Without a host it is a desktop-type
// window of its own at the bottom of the stack, until a background window appears.
class DesktopWindow final : public WallpaperWindow {
 public:
  // Null with the reason in `error` when there is no display or no such monitor.
  static std::unique_ptr<DesktopWindow> Open(const MonitorChoice& choice, const std::string& title,
                                             std::string& error);
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  int Fd() const override;
  // Reads every pending event and does the checks that are due. False once the connection
  // to the server is gone.
  bool ProcessEvents(Clock::time_point now) override;
  // When the next check is due without an event (for the poll time-out).
  Clock::time_point NextCheck() const override { return nextCheck_; }

  // Nothing to draw: the window is fully covered, its parent hidden, or there is no window
  // while we wait for the host's new background window.
  bool Covered() const override { return window_ == XCB_NONE || covered_ || !parentShown_; }
  // Something asks for a full repaint (exposed, resized, made anew).
  bool TakeDamage() override;

  int Width() const override { return area_.width; }
  int Height() const override { return area_.height; }

  // Draw into the returned context, then Present.
  cairo_t* BeginFrame() override;
  void Present() override;

 private:
  enum class Home {
    Background,  // a child of the host's background window
    Waiting,     // the background window went; no window until the next one comes
    Desktop,     // no host: a top-level window of our own at the bottom
  };

  DesktopWindow() = default;
  bool Create(const MonitorChoice& choice, const std::string& title, std::string& error);
  MonitorList ReadMonitors();
  xcb_window_t FindBackground();
  bool MakeWindow(xcb_window_t parent, const Area& where);
  void LoseWindow();
  void Settle(Clock::time_point now);
  bool Translate(xcb_window_t window, int& x, int& y);
  void Place();
  void KeepAtBottom();
  void WatchDesktop(bool on);
  void MakeBuffer();
  void ReleaseBuffer();
  xcb_atom_t Atom(const char* name);
  void WaitForLastFrame();

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_visualtype_t* visual_ = nullptr;
  std::vector<xcb_window_t> desktops_;  // the root, and a virtual root when announced
  xcb_window_t desktop_ = XCB_NONE;     // where a top-level window of ours goes
  xcb_window_t background_ = XCB_NONE;  // the host's, while we are its child
  xcb_window_t window_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  std::string title_;
  MonitorChoice choice_;
  Area area_;      // desktop coordinates
  Area placed_;    // where the window is, in its parent's coordinates
  Home home_ = Home::Waiting;
  Clock::time_point waitingSince_{};
  bool randr_ = false;
  std::uint8_t randrEventBase_ = 0;
  xcb_atom_t readyAtom_ = XCB_NONE;

  xcb_pixmap_t buffer_ = XCB_NONE;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cairo_ = nullptr;
  std::optional<xcb_get_input_focus_cookie_t> frameInFlight_;
  bool firstFramePresented_ = false;

  bool covered_ = false;
  bool parentShown_ = true;
  bool damaged_ = true;
  bool checkWanted_ = true;
  Clock::time_point nextCheck_{};
};

}  // namespace lw
