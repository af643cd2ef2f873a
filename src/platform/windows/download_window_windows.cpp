// The download window on Windows, until it is built: progress goes to the debug log.
#include "common/debug_log.h"
#include "platform/download_window.h"

namespace quor::platform {
namespace {

class NullDownloadWindow final : public DownloadWindowView {
 public:
  void Show(const std::string& title, const std::string& text) override { DebugLogF("{}: {}\n", title, text); }
  void SetProgress(int) override {}
  void SetStatus(const std::string& status) override { DebugLogF("Download: {}\n", status); }
  void Hide() override {}
};

}  // namespace

std::unique_ptr<DownloadWindowView> CreateDownloadWindowView(std::function<void()>) {
  return std::make_unique<NullDownloadWindow>();
}

}  // namespace quor::platform
