// AMD adapters from the amdgpu driver's sysfs files (the driver reports bytes, watts in
// microwatts, temperatures in millidegrees).
#include <algorithm>
#include <sstream>

#include "platform/gpu.h"
#include "platform/linux/system_tree.h"

namespace quor::platform {
namespace {

namespace fs = std::filesystem;

// The drm cards bound to amdgpu, by card number.
std::vector<fs::path> AmdgpuDevices() {
  // The part after root has no leading slash: joining an absolute path would discard the root and
  // read the real /sys.
  const fs::path drm = CurrentSystemTree().root / "sys/class/drm";
  // Numbers are kept beside the paths so that card2 sorts before card10, which a comparison of
  // names would reverse.
  std::vector<std::pair<std::int64_t, fs::path>> cards;
  // A missing or unreadable folder gives an empty range instead of an exception, so the result is
  // then simply empty.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(drm, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("card", 0) != 0) continue;
    const auto number = ParseInteger(std::string_view(name).substr(4));  // "card0-DP-1" is a connector
    if (!number) continue;
    const fs::path device = entry.path() / "device";
    const std::string uevent = ReadSystemText(device / "uevent").value_or("");
    std::istringstream lines(uevent);
    bool amdgpu = false;
    // The whole trimmed line must match, so a driver whose name merely starts with amdgpu is not
    // taken.
    for (std::string line; std::getline(lines, line);) amdgpu = amdgpu || TrimBlanks(line) == "DRIVER=amdgpu";
    if (amdgpu) cards.emplace_back(*number, device);
  }
  std::sort(cards.begin(), cards.end());
  std::vector<fs::path> devices;
  for (auto& card : cards) devices.push_back(std::move(card.second));
  return devices;
}

// Picks the least path so that repeated calls agree. The comparison is textual, so hwmon10 comes
// before hwmon2.
std::optional<fs::path> HwmonFolder(const fs::path& device) {
  std::error_code ignored;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(device / "hwmon", ignored)) folders.push_back(entry.path());
  if (folders.empty()) return std::nullopt;
  return *std::min_element(folders.begin(), folders.end());
}

// The current engine clock from the marked line of pp_dpm_sclk ("1: 1800Mhz *").
std::optional<std::int64_t> MarkedClock(const fs::path& file) {
  std::istringstream lines(ReadSystemText(file).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find('*') == std::string::npos) continue;
    const auto colon = line.find(':');
    const auto unit = line.find("Mhz");
    if (colon == std::string::npos || unit == std::string::npos || unit < colon) continue;
    // For "1: 1800Mhz *" the colon is at 1 and the unit at 7, so the five characters " 1800" are
    // parsed. The first marked line with both parts decides, even if its number doesn't parse.
    return ParseInteger(std::string_view(line).substr(colon + 1, unit - colon - 1));
  }
  return std::nullopt;
}

// Each value is read on its own: a file that is missing or unreadable leaves just that metric
// unset.
AmdGpuMetrics ReadMetrics(const fs::path& device) {
  AmdGpuMetrics metrics;
  if (auto name = TrimBlanks(ReadSystemText(device / "product_name").value_or("")); !name.empty()) {
    metrics.name = std::move(name);
  }
  if (const auto busy = ReadInteger(device / "gpu_busy_percent")) metrics.usagePct = static_cast<double>(*busy);
  // A negative total would turn into a huge number in the unsigned cast, so it is dropped.
  if (const auto total = ReadInteger(device / "mem_info_vram_total"); total && *total >= 0) {
    metrics.vramTotalBytes = static_cast<std::uint64_t>(*total);
  }
  metrics.vramUsedBytes = ReadInteger(device / "mem_info_vram_used");
  if (const auto hwmon = HwmonFolder(device)) {
    if (const auto milli = ReadInteger(*hwmon / "temp1_input")) metrics.temperatureC = static_cast<double>(*milli) / 1000.0;
    // The averaged power is preferred; the momentary reading stands in when there is none.
    auto micro = ReadInteger(*hwmon / "power1_average");
    if (!micro) micro = ReadInteger(*hwmon / "power1_input");
    if (micro) metrics.powerW = static_cast<double>(*micro) / 1000000.0;
    metrics.fanRpm = ReadInteger(*hwmon / "fan1_input");
    // Integer division drops the fraction: 1800999999 Hz becomes 1800 MHz.
    if (const auto hertz = ReadInteger(*hwmon / "freq1_input")) metrics.clockMHz = *hertz / 1000000;
  }
  // Also reached when there is no hwmon folder at all.
  if (!metrics.clockMHz) metrics.clockMHz = MarkedClock(device / "pp_dpm_sclk");
  return metrics;
}

// Holds no state: Initialize and Adapters each scan sysfs afresh, so there is nothing for
// Terminate to release.
class AmdgpuSysfs final : public AmdGpuLibrary {
 public:
  // Like ADLX without an AMD driver, nothing starts when no adapter is bound to amdgpu.
  bool Initialize() override { return !AmdgpuDevices().empty(); }
  int Terminate() override { return 0; }
  // The optional always holds a list, which is empty when no amdgpu card is found at that moment.
  std::optional<std::vector<AmdGpuMetrics>> Adapters() override {
    std::vector<AmdGpuMetrics> adapters;
    for (const auto& device : AmdgpuDevices()) adapters.push_back(ReadMetrics(device));
    return adapters;
  }
};

}  // namespace

// The versioned name is the one a driver installation provides; the bare .so name usually comes
// with development packages.
std::filesystem::path NvmlLibraryFile() { return "libnvidia-ml.so.1"; }

std::unique_ptr<AmdGpuLibrary> CreateAmdGpuLibrary() { return std::make_unique<AmdgpuSysfs>(); }

}  // namespace quor::platform
