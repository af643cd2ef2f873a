// The desktop layer on Windows, until the window behind the icons is built: a desktop with
// no monitors, so nothing is drawn and no runner is started, while the rest of the program
// (the server, telemetry, settings) runs as usual.
#include "platform/desktop.h"

namespace quor::platform {
namespace {

class NullDesktop final : public Desktop {
 public:
  std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view) override { return {}; }
  bool CreateBackgroundWindow() override { return true; }
  void DestroyBackgroundWindow() override {}
  void ShowBackgroundWindow(const Rect&) override {}
  void HideBackgroundWindow() override {}
  void ClearBackgroundWindow() override {}
  bool DrawFrame(const Rect&, const BgrImage&) override { return false; }
  void BackgroundOrigin(int& x, int& y) override { x = y = 0; }
  MonitorLayout Monitors() override { return {}; }
  std::vector<ScreenWindow> WindowsTopFirst() override { return {}; }
  bool SetSystemPicture(const BgrImage*) override { return false; }
  void SetDisplayChangeHandler(std::function<void()>) override {}
};

}  // namespace

std::unique_ptr<Desktop> OpenDesktop() { return std::make_unique<NullDesktop>(); }

}  // namespace quor::platform
