#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Graphics adapters: where the NVIDIA library lives, and AMD's adapter library.
namespace quor::platform {

// The NVIDIA Management Library's file ("libnvidia-ml.so.1" / "nvml.dll"), loaded at run time.
std::filesystem::path NvmlLibraryFile();

// One AMD adapter's readings, already in the units of the output keys; a missing value is a
// query that failed.
struct AmdGpuMetrics {
  std::optional<std::string> name;
  std::optional<double> temperatureC;
  std::optional<double> usagePct;
  std::optional<std::uint64_t> vramTotalBytes;  // ADLX: TotalVRAM (MB) times 1000000
  std::optional<std::int64_t> vramUsedBytes;    // ADLX: GPUVRAM (MB) times 1000000
  std::optional<double> powerW;
  std::optional<std::int64_t> fanRpm;
  std::optional<std::int64_t> clockMHz;
};

// AMD adapters: ADLX through ADLXHelper on Windows, the amdgpu driver's sysfs files on Linux.
class AmdGpuLibrary {
 public:
  virtual ~AmdGpuLibrary() = default;
  // False when the library or the driver is missing or does not start.
  virtual bool Initialize() = 0;
  // An ADLX_RESULT: 0, 1 and 2 are success.
  virtual int Terminate() = 0;
  // The adapters in the library's order, each whose metrics could be had; nothing when the
  // monitoring services or the adapter list could not be had.
  virtual std::optional<std::vector<AmdGpuMetrics>> Adapters() = 0;
};

std::unique_ptr<AmdGpuLibrary> CreateAmdGpuLibrary();

}  // namespace quor::platform
