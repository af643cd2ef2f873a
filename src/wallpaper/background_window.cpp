/*
 * Forwards window requests to the desktop port and builds the system picture as one bitmap
 * spanning the monitors. The image is decoded once, then scaled, cropped and copied into the
 * canvas for each usable monitor, and the finished canvas goes to the port in a single call. A
 * failure while building returns before that call, so the picture in place is not replaced by a
 * partial one.
 */
#include "wallpaper/background_window.h"

#include <cstring>

#include "common/debug_log.h"
#include "common/text.h"
#include "platform/system.h"
#include "wallpaper/media.h"
#include "wallpaper/picture.h"

namespace quor {

void BackgroundWindow::Create() {
  if (!desktop_.CreateBackgroundWindow()) platform::FatalAppExit("Couldn't create background window!");
}

void BackgroundWindow::Destroy() { desktop_.DestroyBackgroundWindow(); }

void BackgroundWindow::Position(DisplayMode mode) {
  desktop_.ShowBackgroundWindow(BackgroundPlacement(mode, desktop_.Monitors()));
}

void BackgroundWindow::Hide() { desktop_.HideBackgroundWindow(); }
void BackgroundWindow::Invalidate() { desktop_.ClearBackgroundWindow(); }
MonitorLayout BackgroundWindow::Monitors() { return desktop_.Monitors(); }

void BackgroundWindow::Recreate() {
  Destroy();
  Create();
}

bool SystemPicture::SetSystemPicture(const std::filesystem::path& image) {
  // A null view stands for no picture, so an empty path never reaches the decoder.
  if (image.empty()) return desktop_.SetSystemPicture(nullptr);
  const DecodedImage decoded = ReadImageFile(image);
  if (decoded.image.Empty()) {
    DebugLogF("Couldn't read the image {}: {}\n", PathToUtf8(image), decoded.error);
    return false;
  }
  const platform::Image& picture = decoded.image;
  // One canvas over the whole layout; each monitor gets the picture covering it.
  const MonitorLayout layout = desktop_.Monitors();
  const Rect& screen = layout.virtualScreen;
  platform::Image canvas;
  try {
    // Sized to the bounding rectangle, so parts no monitor fills, including skipped monitors, stay
    // black.
    canvas = platform::Image(screen.Width(), screen.Height());  // black
    platform::Image scaled, fitted;
    for (const auto& monitor : layout.monitors) {
      if (!monitor || monitor->Width() <= 0 || monitor->Height() <= 0) continue;
      const int W = monitor->Width(), H = monitor->Height();
      const Fit fit = FitToArea(picture.Width(), picture.Height(), W, H);
      if (!FitWithinBounds(fit)) return false;
      // Covered and cropped exactly as the wallpaper itself is drawn.
      if (!Cover(picture.View(), fit, W, H, false, scaled, fitted)) {
        DebugLogF("Couldn't make the system picture: the image does not scale to {} x {}\n", W, H);
        return false;
      }
      // Desktop coordinates may be negative: with screen.left at -1920, a monitor at -1920 lands
      // at 0 and one at 0 lands at 1920. Widening first keeps the subtraction from overflowing.
      const long long x = static_cast<long long>(monitor->left) - screen.left;
      const long long y = static_cast<long long>(monitor->top) - screen.top;
      // The memcpy below checks no bounds, so a rectangle reaching past the canvas has to stop
      // here.
      if (x < 0 || y < 0 || x + W > canvas.Width() || y + H > canvas.Height()) {
        DebugLogF("Couldn't make the system picture: a monitor lies outside the screen\n");
        return false;
      }
      for (int row = 0; row < H; ++row) {
        std::memcpy(canvas.Row(static_cast<int>(y) + row) + x * 3, fitted.Row(row), static_cast<std::size_t>(W) * 3);
      }
    }
  } catch (const std::exception& failure) {
    DebugLogF("Couldn't make the system picture: {}\n", failure.what());
    return false;
  }
  const platform::BgrImage view = canvas.View();
  return desktop_.SetSystemPicture(&view);
}

void SystemPicture::SetFromTray(const std::filesystem::path& image) {
  // The picture is set even without a shell; a null one only means the failure goes unshown.
  if (SetSystemPicture(image) || shell_ == nullptr) return;
  shell_->ShowMessage("Failed to set the system wallpaper. Try reinstalling the wallpaper or choose another wallpaper.",
                      "Error", platform::MessageIcon::Error);
}

}  // namespace quor
