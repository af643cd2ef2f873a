#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"
#include "platform/process.h"
#include "wallpaper/display_mode.h"
#include "wallpaper/occlusion.h"

namespace quor::platform {

struct OwnedWindow {
  std::uint64_t window = 0;
  ProcessId process = 0;  // the owner as the window system knows it; 0 when unknown
  bool startedHere = false;  // the owner is a process this program started, or one of theirs
};

// The desktop layer: the window behind the icons that we draw into, the monitors, the
// windows above it, and the system's own desktop picture. Any thread may call it.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Windows of exactly `windowClass` that live in our background window (where runners
  // put theirs), with the processes that own them. Windows of the class elsewhere on the
  // desktop are not ours and are never listed.
  virtual std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view windowClass) = 0;

  // From now on: a top-level window of `windowClass` shown by a process this program
  // started (a runner that does not look for our background window) is moved into the
  // background window, over the monitor area it covers, so the background window cannot
  // hide it; and `arrived` is called, on a thread of the port, whenever a window comes into
  // the background window. Replaces an earlier watch.
  virtual void WatchDesktopWindowsOfClass(std::string_view /*windowClass*/, std::function<void()> /*arrived*/) {}

  // Whether runners' windows can be put behind the desktop here. False on Wayland: a
  // client's surface cannot go into ours, and an X11 runner's window would be an ordinary
  // window over the desktop.
  virtual bool HostsRunnerWindows() { return true; }
  // Where it cannot (Wayland), our own runner draws a background-layer surface of its own
  // instead, on the output its environment names. The "NAME=value" entries that place our
  // runner given `monitor` ("main", "span" or an index of Monitors()); nothing when there is
  // no such monitor, or our runner cannot be shown here either.
  virtual std::optional<std::vector<std::string>> OwnRunnerEnvironment(std::string_view /*monitor*/) {
    return std::nullopt;
  }

  // Whether anything that moves can be seen behind the desktop here. False where only a
  // still picture can be handed to the desktop's own background (GNOME on Wayland): a video
  // shows one frame.
  virtual bool ShowsMotion() { return true; }

  // The background window: below every other window (and any icon host), black, hidden
  // when created. False when it could not be made.
  virtual bool CreateBackgroundWindow() = 0;
  virtual void DestroyBackgroundWindow() = 0;
  // Shows it over `placement`, relative to the virtual screen's top-left corner.
  virtual void ShowBackgroundWindow(const Rect& placement) = 0;
  virtual void HideBackgroundWindow() = 0;
  // Back to black.
  virtual void ClearBackgroundWindow() = 0;
  // Draws a picture of the area's size at the area's corner (window coordinates). What is
  // drawn stays until the window is cleared; the window repaints it itself when uncovered.
  virtual bool DrawFrame(const Rect& area, const BgrImage& frame) = 0;
  // The pixel size (3 or 4 bytes) DrawFrame takes without converting: what videos are
  // decoded into.
  virtual int FrameBytesPerPixel() { return 3; }
  // The pixels of `area` in the window's own picture, in that layout, for a frame to be
  // decoded straight into: DrawFrame of them then copies nothing. They stay valid (though
  // perhaps no longer shown) after the window changes. Empty where the desktop cannot offer
  // them; the frame is then decoded elsewhere and copied as usual.
  virtual Image FrameTarget(const Rect& /*area*/) { return {}; }
  // The window's top-left corner on the screen.
  virtual void BackgroundOrigin(int& x, int& y) = 0;

  virtual MonitorLayout Monitors() = 0;
  // Top-level windows from the top of the stack down to (and including) the desktop ones.
  virtual std::vector<ScreenWindow> WindowsTopFirst() = 0;

  // The screen saver shows or the monitors are off (power saving): nobody sees the wallpaper.
  virtual bool ScreenBlanked() { return false; }

  // Makes `picture` (the size of the virtual screen) the system's desktop picture; null
  // removes the picture this program set (one set by another program is left alone).
  virtual bool SetSystemPicture(const BgrImage* picture) = 0;

  // Called on a thread of the port whenever the monitors change.
  virtual void SetDisplayChangeHandler(std::function<void()> handler) = 0;
};

// The desktop of the current display; null when there is none.
std::unique_ptr<Desktop> OpenDesktop();

}  // namespace quor::platform
