/*
 * Turns a loaded NVIDIA Management Library into a table of typed function pointers. ResolveApi
 * looks up each exported name through Resolve and hands the table out only when every lookup
 * succeeded, so its caller has one optional to test instead of twelve pointers. The pointers lead
 * into the library's code and are usable only while it stays loaded.
 */
#include "telemetry/nvml.h"

namespace quor::nvml {
namespace {

// Function is deduced from the Api member passed in, so that member's declared signature is the
// one the symbol is called with.
template <typename Function>
bool Resolve(const platform::SharedLibrary& library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(library.Symbol(name));
  return function != nullptr;
}

}  // namespace

std::optional<Api> ResolveApi(const platform::SharedLibrary& library) {
  Api api{};
  // The chain stops at the first missing name, and the members after it keep the null they got
  // from api{}.
  const bool complete = Resolve(library, "nvmlInit_v2", api.Init_v2) && Resolve(library, "nvmlShutdown", api.Shutdown) &&
                        Resolve(library, "nvmlErrorString", api.ErrorString) &&
                        Resolve(library, "nvmlDeviceGetCount_v2", api.DeviceGetCount_v2) &&
                        Resolve(library, "nvmlDeviceGetHandleByIndex_v2", api.DeviceGetHandleByIndex_v2) &&
                        Resolve(library, "nvmlDeviceGetName", api.DeviceGetName) &&
                        Resolve(library, "nvmlDeviceGetMemoryInfo", api.DeviceGetMemoryInfo) &&
                        Resolve(library, "nvmlDeviceGetFanSpeed", api.DeviceGetFanSpeed) &&
                        Resolve(library, "nvmlDeviceGetTemperature", api.DeviceGetTemperature) &&
                        Resolve(library, "nvmlDeviceGetUtilizationRates", api.DeviceGetUtilizationRates) &&
                        Resolve(library, "nvmlDeviceGetPowerUsage", api.DeviceGetPowerUsage) &&
                        Resolve(library, "nvmlDeviceGetClockInfo", api.DeviceGetClockInfo);
  if (!complete) return std::nullopt;
  return api;
}

}  // namespace quor::nvml
