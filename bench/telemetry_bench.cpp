// The telemetry providers: one GetData of each, against a reference measured in the same
// run. The five WMI-shaped providers are compared with plainly reading the /proc files
// their query reads (so the ratio is the cost of parsing, converting and building JSON);
// the GPU provider over the tests' fake NVIDIA library with calling the same entry points
// directly; and the audio transform with a plan made per window (allocate, plan, run,
// free) against one plan reused, plus a whole GetData (capture step and transform).
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fft.h"
#include "platform/shared_library.h"
#include "telemetry/audio_provider.h"
#include "telemetry/gpu_provider.h"
#include "telemetry/nvml.h"
#include "telemetry/wmi_providers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

template <typename Provider>
void BM_ProviderGetData(benchmark::State& state) {
  Provider provider;
  for (auto _ : state) benchmark::DoNotOptimize(provider.GetData());
}
BENCHMARK_TEMPLATE(BM_ProviderGetData, quor::CpuProvider)->Name("BM_CpuGetData");
BENCHMARK_TEMPLATE(BM_ProviderGetData, quor::RamProvider)->Name("BM_RamGetData");
BENCHMARK_TEMPLATE(BM_ProviderGetData, quor::DiskProvider)->Name("BM_DiskGetData");
BENCHMARK_TEMPLATE(BM_ProviderGetData, quor::NetworkProvider)->Name("BM_NetworkGetData");
BENCHMARK_TEMPLATE(BM_ProviderGetData, quor::BatteryProvider)->Name("BM_BatteryGetData");

// The references: the same sources, read and not interpreted.
void BM_ReadCpuSources(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Slurp("/proc/cpuinfo"));
    benchmark::DoNotOptimize(Slurp("/proc/stat"));
  }
}
BENCHMARK(BM_ReadCpuSources);

void BM_ReadRamSources(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Slurp("/proc/meminfo"));
    benchmark::DoNotOptimize(Slurp("/etc/os-release"));
  }
}
BENCHMARK(BM_ReadRamSources);

void BM_ReadDiskSources(benchmark::State& state) {
  std::vector<std::string> mounts;
  for (const auto& disk : quor::DiskProvider().GetData()) mounts.push_back(disk["name"]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Slurp("/proc/self/mounts"));
    for (const auto& mount : mounts) {
      struct statvfs info {};
      benchmark::DoNotOptimize(::statvfs(mount.c_str(), &info));
    }
  }
}
BENCHMARK(BM_ReadDiskSources);

void BM_ReadNetworkSources(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Slurp("/proc/net/dev"));
}
BENCHMARK(BM_ReadNetworkSources);

void BM_ListPowerSupplies(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/sys/class/power_supply", ignored)) {
      benchmark::DoNotOptimize(Slurp(entry.path() / "type"));
    }
  }
}
BENCHMARK(BM_ListPowerSupplies);

// The tests' fake NVIDIA library, built beside this program's folder.
fs::path FakeNvml() {
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path() / "tests" / "libquor_fake_nvml.so";
}

using Configure = void (*)(const char*);

std::unique_ptr<quor::platform::SharedLibrary> OpenFakeNvml(benchmark::State& state) {
  auto library = quor::platform::SharedLibrary::Open(FakeNvml());
  if (!library) {
    state.SkipWithError("the fake NVIDIA library is not built");
    return nullptr;
  }
  const json device = {{"name", "Bench GPU"}, {"memory", {8589934592u, 6442450944u, 2147483648u}},
                       {"fan", 40},           {"temperature", 65},
                       {"utilization", 87},   {"power_mW", 45500},
                       {"clock", 1800}};
  reinterpret_cast<Configure>(library->Symbol("FakeNvmlConfigure"))(json{{"devices", {device, device}}}.dump().c_str());
  return library;
}

void BM_GpuGetData(benchmark::State& state) {
  const auto library = OpenFakeNvml(state);
  if (!library) return;
  quor::GpuProvider provider(FakeNvml());
  for (auto _ : state) benchmark::DoNotOptimize(provider.GetData());
}
BENCHMARK(BM_GpuGetData);

// The same NVML calls for two adapters, with nothing built from their answers.
void BM_NvmlCallsOnly(benchmark::State& state) {
  const auto library = OpenFakeNvml(state);
  if (!library) return;
  const auto api = quor::nvml::ResolveApi(*library);
  api->Init_v2();
  for (auto _ : state) {
    unsigned int count = 0;
    api->DeviceGetCount_v2(&count);
    for (unsigned int index = 0; index < count; ++index) {
      quor::nvml::Device device = nullptr;
      api->DeviceGetHandleByIndex_v2(index, &device);
      char name[quor::nvml::kNameBufferSize];
      quor::nvml::Memory memory;
      quor::nvml::Utilization utilization;
      unsigned int value = 0;
      api->DeviceGetName(device, name, sizeof name);
      api->DeviceGetMemoryInfo(device, &memory);
      api->DeviceGetFanSpeed(device, &value);
      api->DeviceGetTemperature(device, quor::nvml::kTemperatureGpu, &value);
      api->DeviceGetUtilizationRates(device, &utilization);
      api->DeviceGetPowerUsage(device, &value);
      api->DeviceGetClockInfo(device, quor::nvml::kClockGraphics, &value);
      benchmark::DoNotOptimize(value);
    }
  }
  api->Shutdown();
}
BENCHMARK(BM_NvmlCallsOnly);

// 100 ms of a tone at 48 kHz, one channel after mixing.
std::vector<double> ScaledWindow(std::size_t n) {
  std::vector<double> window(n);
  for (std::size_t i = 0; i < n; ++i) window[i] = std::round(12000 * std::sin(0.05 * static_cast<double>(i))) / n;
  return window;
}

void BM_AudioTransformPlanPerWindow(benchmark::State& state) {
  constexpr std::size_t n = 4800;
  const auto window = ScaledWindow(n);
  // Another live transform keeps the library's global state up, as the provider's does.
  quor::platform::RealFft keeper(n);
  for (auto _ : state) {
    quor::platform::RealFft fft(n);
    std::copy(window.begin(), window.end(), fft.Input().begin());
    fft.Execute();
    benchmark::DoNotOptimize(fft.Output()[100]);
  }
}
BENCHMARK(BM_AudioTransformPlanPerWindow);

void BM_AudioTransformReusedPlan(benchmark::State& state) {
  constexpr std::size_t n = 4800;
  const auto window = ScaledWindow(n);
  quor::platform::RealFft fft(n);
  for (auto _ : state) {
    std::copy(window.begin(), window.end(), fft.Input().begin());
    fft.Execute();
    benchmark::DoNotOptimize(fft.Output()[100]);
  }
}
BENCHMARK(BM_AudioTransformReusedPlan);

// Ten stereo packets of 10 ms per call: one full window each time.
class LoopedCapture : public quor::platform::AudioCapture {
 public:
  LoopedCapture() {
    packet_.resize(2 * 480);
    for (std::size_t i = 0; i < 480; ++i) {
      packet_[2 * i] = packet_[2 * i + 1] = static_cast<std::int16_t>(12000 * std::sin(0.05 * static_cast<double>(i)));
    }
  }
  quor::platform::CaptureRead NextPacket(std::vector<std::int16_t>& samples) override {
    if (++served_ % 11 == 0) return quor::platform::CaptureRead::Empty;
    samples = packet_;
    return quor::platform::CaptureRead::Packet;
  }

 private:
  std::vector<std::int16_t> packet_;
  std::size_t served_ = 0;
};

void BM_AudioGetData(benchmark::State& state) {
  quor::AudioProvider provider([] {
    quor::platform::AudioCaptureOpen open;
    open.capture = std::make_unique<LoopedCapture>();
    open.format = quor::platform::AudioFormat{48000, 2};
    return open;
  });
  for (auto _ : state) benchmark::DoNotOptimize(provider.GetData());
}
BENCHMARK(BM_AudioGetData);

}  // namespace
