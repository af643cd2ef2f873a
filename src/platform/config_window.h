#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "configurator/config_view.h"

namespace quor::platform {

// The configurator's window: renders a view model and hands every edit's update document
// back. Show is called on the UI thread; Hide from any thread (it is carried out there).
class ConfigWindowView {
 public:
  virtual ~ConfigWindowView() = default;
  virtual void Show(const ConfigView& view, std::function<void(const nlohmann::json& update)> apply) = 0;
  virtual void Hide() = 0;
};

// Made on the UI thread once the application exists.
std::unique_ptr<ConfigWindowView> CreateConfigWindowView();

}  // namespace quor::platform
