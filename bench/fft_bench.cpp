// The portable mixed-radix FFT (the Windows transform) against FFTW with a reused plan, on
// one 100 ms window at 48 kHz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "platform/fft.h"
#include "telemetry/mixed_radix_fft.h"

namespace {

// 48000 samples a second × 0.1 s = 4800 = 2^6 · 3 · 5^2, not a power of two.
constexpr std::size_t kWindow = 4800;

std::vector<double> Tone() {
  std::vector<double> window(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) {
    // Rounded to whole steps like integer samples, then scaled by the length: i = 10 gives 12000 ·
    // sin(0.5) ≈ 5753, stored as about 1.199.
    window[i] = std::round(12000 * std::sin(0.05 * static_cast<double>(i))) / kWindow;
  }
  return window;
}

void BM_MixedRadixFft4800(benchmark::State& state) {
  const auto window = Tone();
  // Built once outside the loop, so its set-up is not timed.
  quor::MixedRadixFft fft(kWindow);
  std::vector<std::complex<double>> bins(fft.BinCount());
  for (auto _ : state) {
    fft.Transform(window, bins);
    benchmark::DoNotOptimize(bins[100]);
  }
}
BENCHMARK(BM_MixedRadixFft4800);

void BM_FftwFft4800(benchmark::State& state) {
  const auto window = Tone();
  quor::platform::RealFft fft(kWindow);
  for (auto _ : state) {
    // The copy into the transform's own input is timed; the mixed-radix benchmark reads its window
    // directly.
    std::copy(window.begin(), window.end(), fft.Input().begin());
    fft.Execute();
    benchmark::DoNotOptimize(fft.Output()[100]);
  }
}
BENCHMARK(BM_FftwFft4800);

}  // namespace
