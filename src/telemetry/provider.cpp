/*
 * Maps a data type name to a newly built provider, matching the name exactly, case included. Each
 * call makes its own object, so two pollers of one type don't share a provider.
 */
#include "telemetry/provider.h"

#include "telemetry/audio_provider.h"
#include "telemetry/gpu_provider.h"
#include "telemetry/wmi_providers.h"

namespace quor {

std::shared_ptr<IProvider> CreateProvider(std::string_view name) {
  if (name == "cpu") return std::make_shared<CpuProvider>();
  if (name == "gpu") return std::make_shared<GpuProvider>();
  if (name == "battery") return std::make_shared<BatteryProvider>();
  if (name == "ram") return std::make_shared<RamProvider>();
  if (name == "disk") return std::make_shared<DiskProvider>();
  if (name == "network") return std::make_shared<NetworkProvider>();
  if (name == "audio") return std::make_shared<AudioProvider>();
  // SubscriptionHub skips a type whose provider is empty, so an unknown name starts no polling
  // thread.
  return nullptr;
}

}  // namespace quor
