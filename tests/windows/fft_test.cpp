// The Windows transform port (the core's mixed-radix FFT) against a plain DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "platform/fft.h"

namespace quor::platform {
namespace {

// Fills the transform's own input buffer, runs it and compares each bin with a directly summed DFT
// of the same samples. The samples are copied before Execute, so the reference does not depend on
// what the transform does to its buffer.
class WindowsFftTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WindowsFftTest, BinsMatchAPlainDft) {
  const std::size_t n = GetParam();
  RealFft fft(n);
  ASSERT_EQ(fft.Length(), n);
  const auto input = fft.Input();
  ASSERT_EQ(input.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    input[i] = (12000.0 * std::sin(0.05 * static_cast<double>(i)) + 500.0 * std::cos(1.3 * static_cast<double>(i * i % 97))) / static_cast<double>(n);
  }
  const std::vector<double> samples(input.begin(), input.end());
  fft.Execute();
  const auto bins = fft.Output();
  // Real input has a mirrored spectrum, so the upper half is left out: 4800 samples give 2401
  // bins, 97 give 49.
  ASSERT_EQ(bins.size(), n / 2 + 1);

  double scale = 1.0;
  std::vector<std::complex<double>> expected(bins.size());
  for (std::size_t k = 0; k < bins.size(); ++k) {
    std::complex<double> sum;
    for (std::size_t j = 0; j < n; ++j) {
      // Dropping whole turns with % n leaves the angle's sine and cosine unchanged and keeps
      // rounding errors small.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += samples[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    expected[k] = sum;
    scale = std::max(scale, std::abs(sum));
  }
  for (std::size_t k = 0; k < bins.size(); ++k) {
    // The tolerance is relative to the largest expected bin, and never below 1e-9 because scale
    // starts at 1.
    ASSERT_LE(std::abs(bins[k] - expected[k]), 1e-9 * scale) << "n = " << n << ", bin " << k;
  }
}

// 100 ms at 48 kHz and 44.1 kHz, and a prime.
INSTANTIATE_TEST_SUITE_P(Lengths, WindowsFftTest, ::testing::Values(4800, 4410, 97));

}  // namespace
}  // namespace quor::platform
