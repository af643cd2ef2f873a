// The still picture is composed here at the size of the background window, written as a
// BMP under a new name each time (the desktop reloads a picture only when its name changes)
// and handed over once drawing has settled for a moment, as on X11 desktops whose icon
// manager paints its own background.
#include "platform/gnome/desktop_gnome.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/debug_log.h"
#include "common/product.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/linux/background_handover.h"
#include "platform/linux/icon_manager.h"

namespace quor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linux_desktop::Handover;

constexpr auto kSettle = 500ms;       // drawing quiet this long: the picture is handed over
constexpr int kMaxSide = 16384;       // bounds the picture we compose, whatever the layout says
constexpr uint32_t kOpaqueBlack = 0xFF000000u;

class GnomeDesktop final : public Desktop {
 public:
  GnomeDesktop(std::unique_ptr<Desktop> outputs, fs::path folder)
      : outputs_(std::move(outputs)),
        keptFile_(folder / "Desktop background.json"),
        pictureFolder_(folder / "Desktop background"),
        serial_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
    // First of all, a background kept by a run that ended without putting it back.
    worker_.Start(
        Handover::Restore,
        [this](Handover work) {
          if (work == Handover::Export) {
            Export();
          } else {
            Restore();
          }
        },
        "GNOME's background");
  }

  ~GnomeDesktop() override {
    worker_.Stop();
    // Ending: the user's own background comes back.
    Restore();
  }

  // No client surface goes below Mutter's windows: runners have nowhere to draw.
  std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view) override { return {}; }
  bool HostsRunnerWindows() override { return false; }
  bool ShowsMotion() override { return false; }

  bool CreateBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    created_ = true;
    return true;
  }
  void DestroyBackgroundWindow() override {
    {
      std::lock_guard lock(mutex_);
      created_ = shown_ = false;
      canvas_.clear();
      width_ = height_ = 0;
    }
    worker_.Want(Handover::Restore, 0ms);
  }
  void ShowBackgroundWindow(const Rect& placement) override {
    {
      std::lock_guard lock(mutex_);
      if (!created_) return;
      const MonitorLayout layout = outputs_->Monitors();
      originX_ = layout.virtualScreen.left + placement.left;
      originY_ = layout.virtualScreen.top + placement.top;
      const int width = std::clamp(placement.Width(), 1, kMaxSide);
      const int height = std::clamp(placement.Height(), 1, kMaxSide);
      if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        canvas_.assign(static_cast<std::size_t>(width) * height, kOpaqueBlack);
      }
      shown_ = true;
    }
    // Handed over once something is drawn: a black picture first would flash.
  }
  void HideBackgroundWindow() override {
    {
      std::lock_guard lock(mutex_);
      shown_ = false;
    }
    worker_.Want(Handover::Restore, 0ms);
  }
  void ClearBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    std::fill(canvas_.begin(), canvas_.end(), kOpaqueBlack);
  }

  int FrameBytesPerPixel() override { return 4; }

  bool DrawFrame(const Rect& area, const BgrImage& frame) override {
    if (!IsDrawable(frame)) return false;
    {
      std::lock_guard lock(mutex_);
      if (!created_ || canvas_.empty()) return false;
      const int left = std::max(0, area.left), top = std::max(0, area.top);
      const int right = static_cast<int>(std::min<int64_t>(width_, int64_t{area.left} + frame.width));
      const int bottom = static_cast<int>(std::min<int64_t>(height_, int64_t{area.top} + frame.height));
      if (right > left && bottom > top) {
        CopyToBgrx(frame.data + static_cast<std::size_t>(top - area.top) * frame.stride +
                       static_cast<std::size_t>(left - area.left) * frame.bytesPerPixel,
                   frame.stride, frame.bytesPerPixel,
                   reinterpret_cast<uint8_t*>(canvas_.data() + static_cast<std::size_t>(top) * width_ + left),
                   static_cast<std::size_t>(width_) * 4, right - left, bottom - top);
      }
    }
    worker_.Want(Handover::Export, kSettle);
    return true;
  }

  void BackgroundOrigin(int& x, int& y) override {
    std::lock_guard lock(mutex_);
    x = originX_;
    y = originY_;
  }

  MonitorLayout Monitors() override { return outputs_->Monitors(); }

  // The desktop's own background covers every monitor over ours: a video stops on the frame
  // handed over, as behind an icon manager on X11.
  std::vector<ScreenWindow> WindowsTopFirst() override {
    auto windows = outputs_->WindowsTopFirst();
    for (const auto& monitor : outputs_->Monitors().monitors) {
      if (monitor) windows.push_back({.frame = *monitor});
    }
    return windows;
  }

  // The setting holds the picture only while we run; a lasting one is the user's to set.
  bool SetSystemPicture(const BgrImage*) override { return false; }

  void SetDisplayChangeHandler(std::function<void()> handler) override {
    outputs_->SetDisplayChangeHandler(std::move(handler));
  }

 private:
  void Restore() {
    if (linux_desktop::PutBackUsersBackground(keptFile_, pictureFolder_)) exportedHash_ = 0;
  }

  void Export() {
    std::vector<uint8_t> bmp;
    {
      std::lock_guard lock(mutex_);
      if (!shown_ || canvas_.empty()) return;
      bmp = linux_desktop::EncodeBmp(reinterpret_cast<const uint8_t*>(canvas_.data()), width_, height_,
                                     static_cast<std::size_t>(width_) * 4);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(bmp.data()), bmp.size());
    const std::size_t hash = std::hash<std::string_view>{}(bytes);
    if (hash == exportedHash_) return;
    std::error_code error;
    fs::create_directories(pictureFolder_, error);
    const fs::path file = pictureFolder_ / ("screen-" + std::to_string(++serial_) + ".bmp");
    if (!WriteFileAtomically(file, bytes, FileMode::Binary)) return;
    const auto setting = linux_desktop::GnomeSetting(keptFile_);
    if (!setting->Show({{"screen", file}})) {
      fs::remove(file, error);
      return;
    }
    exportedHash_ = hash;
    for (const auto& entry : fs::directory_iterator(pictureFolder_, error)) {
      if (entry.path() != file) fs::remove(entry.path(), error);
    }
  }

  std::unique_ptr<Desktop> outputs_;
  const fs::path keptFile_;
  const fs::path pictureFolder_;

  std::mutex mutex_;  // the canvas and the window's state
  bool created_ = false, shown_ = false;
  int originX_ = 0, originY_ = 0, width_ = 0, height_ = 0;
  std::vector<uint32_t> canvas_;  // BGRX, width_ × height_

  // The worker's own.
  uint64_t serial_;
  std::size_t exportedHash_ = 0;
  linux_desktop::HandoverWorker worker_;  // last: stopped before the rest goes
};

}  // namespace

bool IsGnomeSession() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr) return false;
  // A colon-separated list, such as "ubuntu:GNOME".
  std::string_view rest(desktop);
  bool gnome = false;
  while (!rest.empty() && !gnome) {
    const auto colon = rest.find(':');
    gnome = rest.substr(0, colon) == "GNOME";
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return gnome && linux_desktop::GnomeSettingAvailable();
}

std::unique_ptr<Desktop> OpenGnomeDesktop(std::unique_ptr<Desktop> outputs) {
  if (!outputs) return nullptr;
  const auto roaming = GetKnownFolder(KnownFolder::RoamingAppData);
  if (!roaming) return nullptr;
  return std::make_unique<GnomeDesktop>(std::move(outputs), *roaming / product::kVendorFolder / product::kProductFolder);
}

}  // namespace quor::platform
