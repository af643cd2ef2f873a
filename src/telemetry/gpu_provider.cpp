/*
 * Reads GPU metrics through two vendor libraries and merges them into one JSON array. The
 * constructor starts each library and records in a ready flag whether that worked; the flags then
 * decide which adapters GetData queries and which library the destructor shuts down. A metric that
 * cannot be read is left out of its adapter's object, so readers must expect missing keys.
 */
#include "telemetry/gpu_provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "crash/crash_reporter.h"

namespace quor {

using nlohmann::json;

namespace {

bool IsAdlxSuccess(int result) { return result == 0 || result == 1 || result == 2; }  // OK, already enabled/initialised

}  // namespace

GpuProvider::GpuProvider(const std::filesystem::path& nvmlLibrary, std::unique_ptr<platform::AmdGpuLibrary> amd)
    : adlx_(std::move(amd)) {
  // A missing library, or one without every entry point, counts as a failed nvmlInit_v2.
  nvmlLibrary_ = platform::SharedLibrary::Open(nvmlLibrary);
  if (nvmlLibrary_) {
    if (const auto api = nvml::ResolveApi(*nvmlLibrary_)) {
      nvml_ = *api;
      // Ready only after a successful init, so the destructor's Shutdown is paired with an Init_v2
      // that worked. nvml_ holds entry points into nvmlLibrary_, which must stay loaded as long as
      // they are called.
      nvmlReady_ = nvml_.Init_v2() == nvml::kSuccess;
    }
  }
  adlxReady_ = adlx_ && adlx_->Initialize();
}

// The body runs before the members are destroyed, so both libraries are still there for their
// shutdown calls and for ErrorString.
GpuProvider::~GpuProvider() {
  if (nvmlReady_) {
    if (const auto code = nvml_.Shutdown(); code != nvml::kSuccess) {
      const char* text = nvml_.ErrorString(code);
      // fmt throws on a null C string, and an exception leaving a destructor ends the process,
      // hence the empty fallback.
      CrashReporter::Instance().CaptureException(fmt::format("Failed to shutdown NVML: {}", text ? text : ""));
    }
  }
  if (adlxReady_) {
    if (const int code = adlx_->Terminate(); !IsAdlxSuccess(code)) {
      CrashReporter::Instance().CaptureException(fmt::format("Failed to terminate ADLX with code: {}", code));
    }
  }
}

json GpuProvider::GetData() {
  json result = json::array();
  AddNvidiaAdapters(result);
  AddAmdAdapters(result);
  return result;
}

void GpuProvider::AddNvidiaAdapters(json& result) {
  unsigned int count = 0;
  if (!nvmlReady_ || nvml_.DeviceGetCount_v2(&count) != nvml::kSuccess) return;
  for (unsigned int index = 0; index < count; ++index) {
    nvml::Device device = nullptr;
    // A device without a handle is skipped, so a position in the result can be lower than the NVML
    // index.
    if (nvml_.DeviceGetHandleByIndex_v2(index, &device) != nvml::kSuccess) continue;
    json adapter;  // stays null when every query fails

    char name[nvml::kNameBufferSize] = {};
    if (nvml_.DeviceGetName(device, name, sizeof name) == nvml::kSuccess) {
      // Copies up to the first NUL, or the whole buffer if it holds none.
      adapter["name"] = std::string(name, std::find(name, name + sizeof name, '\0'));
    }
    nvml::Memory memory{};
    if (nvml_.DeviceGetMemoryInfo(device, &memory) == nvml::kSuccess) {
      adapter["memory_total_bytes"] = static_cast<std::uint64_t>(memory.total);
      adapter["memory_used_bytes"] = static_cast<std::uint64_t>(memory.used);
      adapter["memory_available_bytes"] = static_cast<std::uint64_t>(memory.free);
    }
    // Shared by the single-number queries below; it is read only after a query succeeds, so one
    // metric's value never appears under another's key.
    unsigned int value = 0;
    if (nvml_.DeviceGetFanSpeed(device, &value) == nvml::kSuccess) adapter["fan_speed_pct"] = value;
    if (nvml_.DeviceGetTemperature(device, nvml::kTemperatureGpu, &value) == nvml::kSuccess) {
      adapter["temperature_C"] = value;
    }
    nvml::Utilization utilization{};
    if (nvml_.DeviceGetUtilizationRates(device, &utilization) == nvml::kSuccess) {
      adapter["usage_pct"] = utilization.gpu;
    }
    // NVML reports milliwatts; the integer division drops the fraction, so 65900 becomes 65.
    if (nvml_.DeviceGetPowerUsage(device, &value) == nvml::kSuccess) adapter["power_usage_W"] = value / 1000;
    if (nvml_.DeviceGetClockInfo(device, nvml::kClockGraphics, &value) == nvml::kSuccess) {
      adapter["clock_speed_MHz"] = value;
    }
    result.push_back(std::move(adapter));
  }
}

void GpuProvider::AddAmdAdapters(json& result) {
  if (!adlxReady_) return;
  const auto adapters = adlx_->Adapters();
  if (!adapters) return;
  for (const auto& metrics : *adapters) {
    json adapter;
    if (metrics.name) adapter["name"] = *metrics.name;
    if (metrics.temperatureC) adapter["temperature_C"] = *metrics.temperatureC;
    if (metrics.usagePct) adapter["usage_pct"] = *metrics.usagePct;
    if (metrics.vramTotalBytes) adapter["memory_total_bytes"] = *metrics.vramTotalBytes;
    if (metrics.vramUsedBytes) adapter["memory_used_bytes"] = *metrics.vramUsedBytes;
    // Free memory is derived here, so it needs both figures: a total of 8000 with 3000 used gives
    // 5000.
    if (metrics.vramTotalBytes && metrics.vramUsedBytes) {
      adapter["memory_available_bytes"] = *metrics.vramTotalBytes - static_cast<std::uint64_t>(*metrics.vramUsedBytes);
    }
    if (metrics.powerW) adapter["power_usage_W"] = *metrics.powerW;
    // The fan speed is in rpm here but a percentage for NVIDIA, so the two use different keys.
    if (metrics.fanRpm) adapter["fan_speed_rpm"] = *metrics.fanRpm;
    if (metrics.clockMHz) adapter["clock_speed_MHz"] = *metrics.clockMHz;
    result.push_back(std::move(adapter));
  }
}

}  // namespace quor
