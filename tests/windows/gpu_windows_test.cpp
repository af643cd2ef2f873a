// The GPU provider on Windows: nvml.dll found where the drivers put it and loaded at run
// time, a machine without it (Wine) giving [], and, when the build provides the fake NVIDIA
// library as a DLL (QUOR_FAKE_NVML_PATH), the whole call sequence through LoadLibrary.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/gpu.h"
#include "platform/shared_library.h"
#include "telemetry/gpu_provider.h"

namespace quor {
namespace {

using nlohmann::json;

std::filesystem::path SystemFile(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::filesystem::path(std::wstring(folder, length)) / name;
}

TEST(GpuWindowsTest, NvmlIsLookedForByFullPathOnly) {
  const auto file = platform::NvmlLibraryFile();
  EXPECT_TRUE(file.is_absolute()) << file;  // never the current folder or PATH
  EXPECT_EQ(file.filename(), L"nvml.dll");
}

TEST(GpuWindowsTest, WithoutAWorkingLibraryTheArrayIsEmpty) {
  // The machine's own (Wine has none), a missing file, and a DLL without NVML's entry points.
  for (const auto& library : {platform::NvmlLibraryFile(), SystemFile(L"no-such-nvml.dll"), SystemFile(L"kernel32.dll")}) {
    json data;
    std::thread([&] {
      GpuProvider provider(library);
      data = provider.GetData();
    }).join();
    ASSERT_TRUE(data.is_array()) << library;
    if (library == platform::NvmlLibraryFile() && !data.empty()) continue;  // a real NVIDIA machine
    EXPECT_EQ(data, json::array()) << library;
  }
}

TEST(GpuWindowsTest, NoAmdAdapterIsReadOnWindowsYet) {
  auto amd = platform::CreateAmdGpuLibrary();
  ASSERT_TRUE(amd);
  EXPECT_FALSE(amd->Initialize());
  EXPECT_FALSE(amd->Adapters());
}

#ifdef QUOR_FAKE_NVML_PATH
TEST(GpuWindowsTest, NvidiaAdaptersThroughTheLoadedLibrary) {
  auto library = platform::SharedLibrary::Open(QUOR_FAKE_NVML_PATH);
  ASSERT_TRUE(library) << QUOR_FAKE_NVML_PATH;
  auto configure = reinterpret_cast<void (*)(const char*)>(library->Symbol("FakeNvmlConfigure"));
  ASSERT_TRUE(configure);
  configure(R"({"devices": [{"handle": true, "name": "GeForce", "memory": [8000, 3000, 5000], "fan": 40,
                "temperature": 61, "utilization": 17, "power_mW": 45500, "clock": 1800},
               {"handle": false}, {"handle": true}]})");
  GpuProvider provider(QUOR_FAKE_NVML_PATH, platform::CreateAmdGpuLibrary());
  EXPECT_EQ(provider.GetData(), json::parse(R"([{"name": "GeForce", "memory_total_bytes": 8000,
      "memory_available_bytes": 3000, "memory_used_bytes": 5000, "fan_speed_pct": 40, "temperature_C": 61,
      "usage_pct": 17, "power_usage_W": 45, "clock_speed_MHz": 1800}, null])"));
}
#endif

}  // namespace
}  // namespace quor
