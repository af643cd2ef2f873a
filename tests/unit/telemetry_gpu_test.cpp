// The GPU provider against a fake NVIDIA management library built with the tests, and AMD
// adapters from a fake amdgpu sysfs tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/telemetry_fixture.h"
#include "telemetry/gpu_provider.h"

namespace quor {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The test's own handle on the fake library: the provider loads the same instance, so what
// is configured here is what it answers.
class FakeNvml {
 public:
  // If the library or either symbol is missing, the pointers stay null and Loaded tells so;
  // nothing else here may be called then. The handle is kept as a member because the two function
  // pointers are valid only while the library stays loaded.
  FakeNvml() : library_(platform::SharedLibrary::Open(QUOR_FAKE_NVML_PATH)) {
    if (!library_) return;
    configure_ = reinterpret_cast<void (*)(const char*)>(library_->Symbol("FakeNvmlConfigure"));
    calls_ = reinterpret_cast<const char* (*)()>(library_->Symbol("FakeNvmlCalls"));
  }
  bool Loaded() const { return configure_ && calls_; }
  // The configuration crosses the C interface as JSON text. The string is a temporary that lives
  // only until the call returns.
  void Configure(const json& config) { configure_(config.dump().c_str()); }
  // The library keeps its log as one text with a call on each line; splitting it lets tests
  // compare the exact sequence.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream text(calls_());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::unique_ptr<platform::SharedLibrary> library_;
  void (*configure_)(const char*) = nullptr;
  const char* (*calls_)() = nullptr;
};

// Combines the fake NVIDIA library with the fake system tree, so neither vendor's results depend
// on the hardware of the machine running the tests.
class GpuProviderTest : public test::FakeSystemTree {
 protected:
  void SetUp() override {
    FakeSystemTree::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so Configure is never called
    // through a null pointer.
    ASSERT_TRUE(nvml_.Loaded()) << QUOR_FAKE_NVML_PATH;
  }
  FakeNvml nvml_;
};

// A device that answers every query. The memory triple is total, available and used, in that
// order, and adds up: 6442450944 + 2147483648 = 8589934592.
const json kFullDevice = {{"name", "Fake GeForce 9"},     {"memory", {8589934592u, 6442450944u, 2147483648u}},
                          {"fan", 40},                    {"temperature", 65},
                          {"utilization", 87},            {"power_mW", 45500},
                          {"clock", 1800}};

// Three devices cover the three outcomes: one that answers everything, one whose handle cannot be
// had, and one that gives a handle but fails every query. The second disappears from the array
// while the third keeps its place as null.
TEST_F(GpuProviderTest, NvidiaAdaptersFollowTheCallsInOrderWithTheirConversions) {
  nvml_.Configure({{"devices", {kFullDevice, {{"handle", false}}, json::object()}}});
  {
    // The inner block destroys the provider before the call log is read, so the shutdown made by
    // its destructor is in the log.
    GpuProvider provider(QUOR_FAKE_NVML_PATH);
    const json data = provider.GetData();
    EXPECT_EQ(data, json::array({{{"name", "Fake GeForce 9"},
                                  {"memory_total_bytes", 8589934592u},
                                  {"memory_used_bytes", 2147483648u},
                                  {"memory_available_bytes", 6442450944u},
                                  {"fan_speed_pct", 40},
                                  {"temperature_C", 65},
                                  {"usage_pct", 87},
                                  {"power_usage_W", 45},
                                  {"clock_speed_MHz", 1800}},
                                 nullptr}))
        << "45.5 W reads as 45; the adapter without a handle is left out; the one whose every query failed is null";
    for (const auto& [key, value] : data[0].items()) {
      if (key != "name") {
        // JSON equality treats signed and unsigned numbers of the same value as equal, so the
        // comparison above would not notice a changed type.
        EXPECT_TRUE(value.is_number_unsigned()) << key;
      }
    }
  }
  const std::vector<std::string> perDevice = {"nvmlDeviceGetName 64",          "nvmlDeviceGetMemoryInfo",
                                              "nvmlDeviceGetFanSpeed",         "nvmlDeviceGetTemperature 0",
                                              "nvmlDeviceGetUtilizationRates", "nvmlDeviceGetPowerUsage",
                                              "nvmlDeviceGetClockInfo 0"};
  std::vector<std::string> expected = {"nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2 0"};
  expected.insert(expected.end(), perDevice.begin(), perDevice.end());
  // No query follows index 1, since there is no handle to ask with. Index 2 goes through all seven
  // queries, because one failing does not stop the rest.
  expected.push_back("nvmlDeviceGetHandleByIndex_v2 1");
  expected.push_back("nvmlDeviceGetHandleByIndex_v2 2");
  expected.insert(expected.end(), perDevice.begin(), perDevice.end());
  expected.push_back("nvmlShutdown");
  EXPECT_EQ(nvml_.Calls(), expected);
  EXPECT_TRUE(test::TakeReportedExceptions().empty());
}

TEST_F(GpuProviderTest, AmdAdaptersComeFromAmdgpuSysfsAfterTheNvidiaOnes) {
  // card0: a full amdgpu adapter; card1: another driver; card2: amdgpu with only a clock table.
  Put("sys/class/drm/card0/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:73BF\n");
  Put("sys/class/drm/card0/device/product_name", "Radeon Fake 6800\n");
  Put("sys/class/drm/card0/device/gpu_busy_percent", "33\n");
  Put("sys/class/drm/card0/device/mem_info_vram_total", "8589934592\n");
  Put("sys/class/drm/card0/device/mem_info_vram_used", "1073741824\n");
  Put("sys/class/drm/card0/device/hwmon/hwmon3/temp1_input", "54000\n");
  Put("sys/class/drm/card0/device/hwmon/hwmon3/power1_average", "45500000\n");
  Put("sys/class/drm/card0/device/hwmon/hwmon3/fan1_input", "1200\n");
  Put("sys/class/drm/card0/device/hwmon/hwmon3/freq1_input", "2100000000\n");
  // A connector folder also begins with card0 but is no adapter; it must not add an entry.
  Put("sys/class/drm/card0-DP-1/status", "connected\n");
  Put("sys/class/drm/card1/device/uevent", "DRIVER=i915\n");
  Put("sys/class/drm/card2/device/uevent", "DRIVER=amdgpu\n");
  // Without a freq1_input file the clock comes from this table, where the star marks the level in
  // use, here 1800.
  Put("sys/class/drm/card2/device/pp_dpm_sclk", "0: 500Mhz\n1: 1800Mhz *\n2: 2400Mhz\n");
  nvml_.Configure({{"devices", {kFullDevice}}});

  GpuProvider provider(QUOR_FAKE_NVML_PATH);
  const json data = provider.GetData();
  // One NVIDIA device plus card0 and card2. The check is fatal because the lines below index the
  // array.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["name"], "Fake GeForce 9") << "NVIDIA first";
  const json& amd = data[1];
  EXPECT_EQ(amd, (json{{"name", "Radeon Fake 6800"},
                       {"temperature_C", 54.0},
                       {"usage_pct", 33.0},
                       {"memory_total_bytes", 8589934592u},
                       {"memory_used_bytes", 1073741824},
                       {"memory_available_bytes", 7516192768u},
                       {"power_usage_W", 45.5},
                       {"fan_speed_rpm", 1200},
                       {"clock_speed_MHz", 2100}}));
  EXPECT_TRUE(amd["temperature_C"].is_number_float());
  EXPECT_TRUE(amd["usage_pct"].is_number_float());
  EXPECT_TRUE(amd["memory_total_bytes"].is_number_unsigned());
  // is_number_integer is also true for unsigned numbers, so the second condition is needed to pin
  // this value as signed, unlike the total.
  EXPECT_TRUE(amd["memory_used_bytes"].is_number_integer() && !amd["memory_used_bytes"].is_number_unsigned());
  EXPECT_TRUE(amd["fan_speed_rpm"].is_number_integer());
  // Files that are absent leave their keys out instead of giving zeros or nulls, and an adapter
  // with a single value is still listed.
  EXPECT_EQ(data[2], (json{{"clock_speed_MHz", 1800}}));
}

// Three ways to have no NVIDIA data: the library cannot be loaded, its start fails, or counting
// the devices fails. A machine without such a card is normal, so none of them is reported.
TEST_F(GpuProviderTest, NoWorkingLibraryGivesAnEmptyArrayWithoutReports) {
  EXPECT_EQ(GpuProvider("/nonexistent/libnvidia-ml.so.1").GetData(), json::array());

  nvml_.Configure({{"init", 9}, {"devices", {kFullDevice}}});
  EXPECT_EQ(GpuProvider(QUOR_FAKE_NVML_PATH).GetData(), json::array());
  // The provider was a temporary, destroyed at the end of the previous statement, so a shutdown
  // call would already be in this log.
  EXPECT_THAT(nvml_.Calls(), ElementsAre("nvmlInit_v2")) << "no shutdown after a failed start";

  nvml_.Configure({{"count", 9}, {"devices", {kFullDevice}}});
  EXPECT_EQ(GpuProvider(QUOR_FAKE_NVML_PATH).GetData(), json::array());
  EXPECT_TRUE(test::TakeReportedExceptions().empty());
}

// Stands in for the AMD library at shutdown. Initialize succeeds so that the provider has
// something to terminate, and the result of Terminate is chosen by the test.
class FakeAmdLibrary : public platform::AmdGpuLibrary {
 public:
  explicit FakeAmdLibrary(int terminateResult) : terminateResult_(terminateResult) {}
  bool Initialize() override { return true; }
  int Terminate() override { return terminateResult_; }
  std::optional<std::vector<platform::AmdGpuMetrics>> Adapters() override { return std::nullopt; }

 private:
  int terminateResult_;
};

// Shutdown happens in the destructor, where no caller can receive an error, so the crash reports
// are the only place to see one. Each provider lives in its own block to force that moment.
TEST_F(GpuProviderTest, FailedShutdownsAreReported) {
  nvml_.Configure({{"shutdown", 3}});
  { GpuProvider provider(QUOR_FAKE_NVML_PATH, std::make_unique<FakeAmdLibrary>(3)); }
  EXPECT_THAT(test::TakeReportedExceptions(),
              UnorderedElementsAre("Failed to shutdown NVML: Fake error 3", "Failed to terminate ADLX with code: 3"));

  // An empty configuration drops the failing shutdown set above, leaving the AMD result of 2 as
  // the only thing under test.
  nvml_.Configure(json::object());
  { GpuProvider provider(QUOR_FAKE_NVML_PATH, std::make_unique<FakeAmdLibrary>(2)); }
  // The earlier check took the first two reports, so an empty list here speaks for the second
  // provider alone.
  EXPECT_TRUE(test::TakeReportedExceptions().empty()) << "already initialised counts as success";
}

}  // namespace
}  // namespace quor
