// The configurator's window on Windows, until it is built: nothing is shown.
#include "common/debug_log.h"
#include "platform/config_window.h"

namespace quor::platform {
namespace {

class NullConfigWindow final : public ConfigWindowView {
 public:
  void Show(const ConfigView&, std::function<void(const nlohmann::json&)>) override {
    DebugLog("The configurator window is not available on this platform yet\n");
  }
  void Hide() override {}
};

}  // namespace

std::unique_ptr<ConfigWindowView> CreateConfigWindowView() { return std::make_unique<NullConfigWindow>(); }

}  // namespace quor::platform
