// The portable mixed-radix FFT the Windows build uses, checked bin by bin against the FFTW
// port on the same inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/fft.h"
#include "telemetry/mixed_radix_fft.h"

namespace quor {
namespace {

// Noise plus a tone, like a captured window scaled by 1 / n.
std::vector<double> Signal(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<double> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = (12000.0 * std::sin(0.05 * static_cast<double>(i)) + 3000.0 * noise(random)) / static_cast<double>(n);
  }
  return samples;
}

void ExpectSameBins(std::size_t n, MixedRadixFft& ours, const std::vector<double>& samples) {
  platform::RealFft reference(n);
  std::copy(samples.begin(), samples.end(), reference.Input().begin());
  reference.Execute();
  const auto expected = reference.Output();

  std::vector<std::complex<double>> bins(ours.BinCount());
  ours.Transform(samples, bins);
  ASSERT_EQ(bins.size(), expected.size());
  double scale = 1.0;
  for (const auto& bin : expected) scale = std::max(scale, std::abs(bin));
  for (std::size_t k = 0; k < bins.size(); ++k) {
    ASSERT_LE(std::abs(bins[k] - expected[k]), 1e-10 * scale) << "n = " << n << ", bin " << k << ": " << bins[k]
                                                              << " instead of " << expected[k];
  }
}

class MixedRadixFftLengthTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MixedRadixFftLengthTest, MatchesFftwOnTheSameInput) {
  const std::size_t n = GetParam();
  MixedRadixFft fft(n);
  ASSERT_EQ(fft.BinCount(), n / 2 + 1);
  ExpectSameBins(n, fft, Signal(n, 1));
  // A second transform with the same object starts from nothing of the first.
  ExpectSameBins(n, fft, Signal(n, 2));
}

// The audio window lengths (100 ms at 48, 44.1, 22.05, 96 and 11.025 kHz), powers of two,
// small primes (the plain r-point butterfly, up to 61), larger primes alone or doubled
// (Bluestein's convolution: 67, 97, 1009, 2062 = 2 * 1031, 4801, 9598 = 2 * 4799), and
// mixed odd and even lengths.
INSTANTIATE_TEST_SUITE_P(Lengths, MixedRadixFftLengthTest,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 12, 30, 49, 61, 67, 97, 128, 242, 1009, 1102, 2062,
                                           2205, 2310, 4096, 4410, 4800, 4801, 4802, 9598, 9600, 11025));

TEST(MixedRadixFftTest, ConstantAndSilenceGiveOnlyTheMean) {
  MixedRadixFft fft(4800);
  std::vector<std::complex<double>> bins(fft.BinCount());
  fft.Transform(std::vector<double>(4800, 0.0), bins);
  EXPECT_TRUE(std::all_of(bins.begin(), bins.end(), [](auto bin) { return bin == std::complex<double>(); }));

  fft.Transform(std::vector<double>(4800, 32767.0 / 4800), bins);
  EXPECT_NEAR(bins[0].real(), 32767.0, 1e-9);
  for (std::size_t k = 1; k < bins.size(); ++k) ASSERT_LT(std::abs(bins[k]), 1e-9) << k;
}

TEST(MixedRadixFftTest, RefusesNoLengthAndShortBuffers) {
  EXPECT_THROW(MixedRadixFft(0), std::invalid_argument);
  MixedRadixFft fft(10);
  std::vector<std::complex<double>> bins(6);
  EXPECT_THROW(fft.Transform(std::vector<double>(9), bins), std::invalid_argument);
  std::vector<std::complex<double>> few(5);
  EXPECT_THROW(fft.Transform(std::vector<double>(10), few), std::invalid_argument);
}

}  // namespace
}  // namespace quor
