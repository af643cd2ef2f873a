// Runs the benchmarks and then prints each measured pair as a ratio, so results read as
// "this costs N times its reference, measured in the same run".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

// Benchmark, and the reference it is compared with.
const std::pair<const char*, const char*> kRatios[] = {
    {"BM_LoadSettings", "BM_ParseOnly"},
    {"BM_SetWallpaperConfig", "BM_ParseAndDumpOnly"},
    {"BM_RepeatedScan", "BM_PlainListing"},
    {"BM_FirstScan", "BM_PlainListing"},
    {"BM_PingRoundTrip", "BM_EchoRoundTrip"},
    {"BM_SecondPassFrame", "BM_DecodeKeptOnly"},
    {"BM_FirstPassFrame", "BM_DecodeSourceOnly"},
    {"BM_PlaybackCovered/iterations:1/manual_time", "BM_PlaybackVisible/iterations:1/manual_time"},
    {"BM_BroadcastAudio/1/real_time", "BM_RawSendAudio/1/real_time"},
    {"BM_BroadcastAudio/4/real_time", "BM_RawSendAudio/4/real_time"},
    {"BM_BroadcastAudio/16/real_time", "BM_RawSendAudio/16/real_time"},
    {"BM_CpuGetData", "BM_ReadCpuSources"},
    {"BM_RamGetData", "BM_ReadRamSources"},
    {"BM_DiskGetData", "BM_ReadDiskSources"},
    {"BM_NetworkGetData", "BM_ReadNetworkSources"},
    {"BM_BatteryGetData", "BM_ListPowerSupplies"},
    {"BM_GpuGetData", "BM_NvmlCallsOnly"},
    {"BM_AudioTransformPlanPerWindow", "BM_AudioTransformReusedPlan"},
    {"BM_AudioGetData", "BM_AudioTransformReusedPlan"},
    {"BM_RunnerDownload", "BM_PlainGet"},
    {"BM_MixedRadixFft4800", "BM_FftwFft4800"},
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // As in the field: nobody reads the diagnostics, so they cost nothing.
  ::setenv("QUOR_DEBUG_OUTPUT", "0", 1);
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [measured, reference] : kRatios) {
    const auto a = reporter.times.find(measured);
    const auto b = reporter.times.find(reference);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    // Each pair is reported in the same time unit.
    std::printf("ratio %s / %s = %.2f\n", measured, reference, a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
