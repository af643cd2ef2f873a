#pragma once

#include <filesystem>
#include <memory>

#include "platform/gpu.h"
#include "platform/shared_library.h"
#include "telemetry/nvml.h"
#include "telemetry/provider.h"

namespace quor {

// "gpu": one object per adapter, NVIDIA adapters (NVML index order) first, then AMD ones;
// [] when neither library works. Both libraries start with the provider and stop with it.
class GpuProvider : public IProvider {
 public:
  explicit GpuProvider(const std::filesystem::path& nvmlLibrary = platform::NvmlLibraryFile(),
                       std::unique_ptr<platform::AmdGpuLibrary> amd = platform::CreateAmdGpuLibrary());
  ~GpuProvider() override;
  GpuProvider(const GpuProvider&) = delete;
  GpuProvider& operator=(const GpuProvider&) = delete;

  nlohmann::json GetData() override;

 private:
  void AddNvidiaAdapters(nlohmann::json& result);
  void AddAmdAdapters(nlohmann::json& result);

  std::unique_ptr<platform::AmdGpuLibrary> adlx_;
  std::unique_ptr<platform::SharedLibrary> nvmlLibrary_;  // unloaded after nvmlShutdown
  nvml::Api nvml_{};
  bool nvmlReady_ = false;
  bool adlxReady_ = false;
};

}  // namespace quor
