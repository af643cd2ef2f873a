// Runs the benchmarks and then prints each measured pair as a ratio, so results read as
// "this costs N times its reference, measured in the same run".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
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
    {"BM_SecondPassFrame/process_time", "BM_DecodeKeptOnly/process_time"},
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

// Pairs whose processor time (of every thread of the process) is compared too: decoders run
// threads of their own, and the X server's share of a frame is wall time only.
const std::set<std::string> processCpu = {"BM_SecondPassFrame/process_time"};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = run.GetAdjustedRealTime();
        cpu[name] = run.GetAdjustedCPUTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // With --benchmark_repetitions, the median of the repetitions: one noisy run moves
        // it least.
        times[name] = run.GetAdjustedRealTime();
        cpu[name] = run.GetAdjustedCPUTime();
        medians.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> cpu;  // the process's, for benchmarks that measure it
  std::set<std::string> medians;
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
    std::printf("ratio %s / %s = %.2f", measured, reference, a->second / b->second);
    if (processCpu.count(measured) && reporter.cpu[reference] > 0) {
      std::printf(" (processor time %.2f)", reporter.cpu[measured] / reporter.cpu[reference]);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
