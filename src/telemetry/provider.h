#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace quor {

// One kind of system data, sampled by its polling thread.
class IProvider {
 public:
  virtual ~IProvider() = default;
  // How long the polling thread waits between two samples.
  virtual std::chrono::milliseconds GetInterval() { return std::chrono::milliseconds(1000); }
  // One fresh sample.
  virtual nlohmann::json GetData() = 0;
};

// The provider for a data type name ("cpu", "gpu", "battery", "ram", "disk", "network",
// "audio"); empty for any other name.
std::shared_ptr<IProvider> CreateProvider(std::string_view name);

}  // namespace quor
