#include "wallpaper/background_window.h"

#include <opencv2/core.hpp>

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
  if (image.empty()) return desktop_.SetSystemPicture(nullptr);
  const DecodedImage decoded = ReadImageFile(image);
  if (decoded.image.empty()) {
    DebugLogF("Couldn't read the image {}: {}\n", PathToUtf8(image), decoded.error);
    return false;
  }
  const cv::Mat& picture = decoded.image;
  // One canvas over the whole layout; each monitor gets the picture covering it.
  const MonitorLayout layout = desktop_.Monitors();
  const Rect& screen = layout.virtualScreen;
  cv::Mat canvas;
  try {
    canvas = cv::Mat(screen.Height(), screen.Width(), CV_8UC3, cv::Scalar(0, 0, 0));
    for (const auto& monitor : layout.monitors) {
      if (!monitor || monitor->Width() <= 0 || monitor->Height() <= 0) continue;
      const int W = monitor->Width(), H = monitor->Height();
      const Fit fit = FitToArea(picture.cols, picture.rows, W, H);
      if (!FitWithinBounds(fit)) return false;
      // Covered and cropped exactly as the wallpaper itself is drawn.
      Cover(picture, fit, W, H, false)
          .copyTo(canvas(cv::Rect(monitor->left - screen.left, monitor->top - screen.top, W, H)));
    }
  } catch (const std::exception& failure) {
    DebugLogF("Couldn't make the system picture: {}\n", failure.what());
    return false;
  }
  const platform::BgrImage view{canvas.data, canvas.cols, canvas.rows, canvas.step[0]};
  return desktop_.SetSystemPicture(&view);
}

void SystemPicture::SetFromTray(const std::filesystem::path& image) {
  if (SetSystemPicture(image) || shell_ == nullptr) return;
  shell_->ShowMessage("Failed to set the system wallpaper. Try reinstalling the wallpaper or choose another wallpaper.",
                      "Error", platform::MessageIcon::Error);
}

}  // namespace quor
