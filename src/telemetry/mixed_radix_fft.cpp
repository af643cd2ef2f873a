#include "telemetry/mixed_radix_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quor {

namespace {

using Complex = std::complex<double>;

// exp(-2 pi i numerator / denominator), computed from the reduced angle so large tables
// keep full precision.
Complex Root(std::size_t numerator, std::size_t denominator) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(numerator % denominator) /
                       static_cast<double>(denominator);
  return {std::cos(angle), std::sin(angle)};
}

// The radices of `n`: fours first (fewest passes), then a two, three, five and any other
// prime in ascending order.
std::vector<std::size_t> Factor(std::size_t n) {
  std::vector<std::size_t> radices;
  while (n % 4 == 0) {
    radices.push_back(4);
    n /= 4;
  }
  for (std::size_t p : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    while (n % p == 0) {
      radices.push_back(p);
      n /= p;
    }
  }
  for (std::size_t p = 7; p * p <= n; p += 2) {
    while (n % p == 0) {
      radices.push_back(p);
      n /= p;
    }
  }
  if (n > 1) radices.push_back(n);
  return radices;
}

// Larger prime factors run through Bluestein's convolution instead of an r^2 butterfly.
constexpr std::size_t kLargestPlainRadix = 64;

// -i * z
inline Complex MinusI(Complex z) { return {z.imag(), -z.real()}; }

}  // namespace

MixedRadixFft::MixedRadixFft(std::size_t length) : length_(length) {
  if (length == 0) throw std::invalid_argument("a transform needs at least one sample");
  complexLength_ = (length % 2 == 0) ? length / 2 : length;
  const std::size_t n = complexLength_;
  const auto radices = Factor(n);
  const bool bluestein = !radices.empty() && radices.back() > kLargestPlainRadix;
  engineLength_ = n;
  if (bluestein) {
    engineLength_ = 1;
    while (engineLength_ < 2 * n - 1) engineLength_ *= 2;
  }
  PlanStages(engineLength_);
  bufferA_.resize(engineLength_);
  bufferB_.resize(engineLength_);

  if (bluestein) {
    // x_j * c_j convolved with conj(c), times c_k, where c_j = exp(-pi i j^2 / n): the
    // angle is taken from j^2 mod 2n so large j keep full precision.
    chirp_.reserve(n);
    for (std::size_t j = 0; j < n; ++j) chirp_.push_back(Root((j * j) % (2 * n), 2 * n));
    std::fill(bufferA_.begin(), bufferA_.end(), Complex());
    bufferA_[0] = std::conj(chirp_[0]);
    for (std::size_t m = 1; m < n; ++m) bufferA_[m] = bufferA_[engineLength_ - m] = std::conj(chirp_[m]);
    const Complex* transformed = RunComplex(bufferA_.data(), bufferB_.data());
    kernel_.assign(transformed, transformed + engineLength_);
  }
  if (length % 2 == 0) {
    realTwiddles_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) realTwiddles_.push_back(Root(k, length));
  }
}

void MixedRadixFft::PlanStages(std::size_t n) {
  std::size_t stride = 1;
  std::size_t largestGeneric = 0;
  for (const std::size_t radix : Factor(n)) {
    Stage stage{radix, n / (stride * radix), stride, twiddles_.size(), roots_.size()};
    for (std::size_t p = 0; p < stage.blocks; ++p) {
      for (std::size_t k = 1; k < radix; ++k) twiddles_.push_back(Root(p * k * stride, n));
    }
    if (radix > 5) {
      for (std::size_t j = 0; j < radix; ++j) roots_.push_back(Root(j, radix));
      largestGeneric = std::max(largestGeneric, radix);
    }
    stages_.push_back(stage);
    stride *= radix;
  }
  scratch_.resize(largestGeneric);
}

MixedRadixFft::Complex* MixedRadixFft::RunLength(Complex* data, Complex* work) {
  if (chirp_.empty()) return RunComplex(data, work);
  const std::size_t n = complexLength_;
  const std::size_t m = engineLength_;
  for (std::size_t j = 0; j < n; ++j) data[j] *= chirp_[j];
  std::fill(data + n, data + m, Complex());
  Complex* spectrum = RunComplex(data, work);
  // The inverse transform as conj(forward(conj(z))) / m.
  for (std::size_t k = 0; k < m; ++k) spectrum[k] = std::conj(spectrum[k] * kernel_[k]);
  Complex* convolved = RunComplex(spectrum, spectrum == data ? work : data);
  const double scale = 1.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) convolved[k] = chirp_[k] * std::conj(convolved[k]) * scale;
  return convolved;
}

MixedRadixFft::Complex* MixedRadixFft::RunComplex(Complex* x, Complex* y) {
  for (const Stage& stage : stages_) {
    const std::size_t r = stage.radix;
    const std::size_t m = stage.blocks;
    const std::size_t s = stage.stride;
    const Complex* w = twiddles_.data() + stage.twiddleAt;
    for (std::size_t p = 0; p < m; ++p, w += r - 1) {
      for (std::size_t q = 0; q < s; ++q) {
        const Complex* in = x + q + s * p;
        Complex* out = y + q + s * r * p;
        switch (r) {
          case 2: {
            const Complex a0 = in[0], a1 = in[s * m];
            out[0] = a0 + a1;
            out[s] = (a0 - a1) * w[0];
            break;
          }
          case 3: {
            constexpr double kSin = 0.86602540378443864676;  // sin(2 pi / 3)
            const Complex a0 = in[0], a1 = in[s * m], a2 = in[2 * s * m];
            const Complex sum = a1 + a2;
            const Complex half = a0 - 0.5 * sum;
            const Complex turn = MinusI(kSin * (a1 - a2));
            out[0] = a0 + sum;
            out[s] = (half + turn) * w[0];
            out[2 * s] = (half - turn) * w[1];
            break;
          }
          case 4: {
            const Complex a0 = in[0], a1 = in[s * m], a2 = in[2 * s * m], a3 = in[3 * s * m];
            const Complex t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3, t3 = MinusI(a1 - a3);
            out[0] = t0 + t2;
            out[s] = (t1 + t3) * w[0];
            out[2 * s] = (t0 - t2) * w[1];
            out[3 * s] = (t1 - t3) * w[2];
            break;
          }
          case 5: {
            constexpr double kCos1 = 0.30901699437494742410;   // cos(2 pi / 5)
            constexpr double kCos2 = -0.80901699437494742410;  // cos(4 pi / 5)
            constexpr double kSin1 = 0.95105651629515357212;   // sin(2 pi / 5)
            constexpr double kSin2 = 0.58778525229247312917;   // sin(4 pi / 5)
            const Complex a0 = in[0], a1 = in[s * m], a2 = in[2 * s * m], a3 = in[3 * s * m], a4 = in[4 * s * m];
            const Complex t1 = a1 + a4, t2 = a2 + a3, t3 = a1 - a4, t4 = a2 - a3;
            const Complex u1 = a0 + kCos1 * t1 + kCos2 * t2;
            const Complex u2 = a0 + kCos2 * t1 + kCos1 * t2;
            const Complex v1 = MinusI(kSin1 * t3 + kSin2 * t4);
            const Complex v2 = MinusI(kSin2 * t3 - kSin1 * t4);
            out[0] = a0 + t1 + t2;
            out[s] = (u1 + v1) * w[0];
            out[2 * s] = (u2 + v2) * w[1];
            out[3 * s] = (u2 - v2) * w[2];
            out[4 * s] = (u1 - v1) * w[3];
            break;
          }
          default: {
            // Any other prime: the plain r-point sum, with the roots looked up.
            const Complex* roots = roots_.data() + stage.rootsAt;
            Complex* a = scratch_.data();
            for (std::size_t j = 0; j < r; ++j) a[j] = in[j * s * m];
            for (std::size_t k = 0; k < r; ++k) {
              Complex sum = a[0];
              std::size_t index = 0;
              for (std::size_t j = 1; j < r; ++j) {
                index += k;
                if (index >= r) index -= r;
                sum += a[j] * roots[index];
              }
              out[k * s] = k == 0 ? sum : sum * w[k - 1];
            }
            break;
          }
        }
      }
    }
    std::swap(x, y);
  }
  return x;
}

void MixedRadixFft::Transform(std::span<const double> input, std::span<std::complex<double>> output) {
  if (input.size() < length_ || output.size() < BinCount()) {
    throw std::invalid_argument("transform buffers are too short");
  }
  const std::size_t n = complexLength_;
  if (length_ % 2 != 0) {
    for (std::size_t j = 0; j < n; ++j) bufferA_[j] = {input[j], 0.0};
    const Complex* result = RunLength(bufferA_.data(), bufferB_.data());
    for (std::size_t k = 0; k < BinCount(); ++k) output[k] = result[k];
    return;
  }
  // Even length: the even samples as real parts and the odd ones as imaginary parts make a
  // complex sequence of half the length; its transform Z splits into the even part
  // E = (Z[k] + conj Z[n-k]) / 2 and the odd part O = (Z[k] - conj Z[n-k]) / 2i, and
  // X[k] = E[k] + exp(-2 pi i k / length) O[k].
  for (std::size_t j = 0; j < n; ++j) bufferA_[j] = {input[2 * j], input[2 * j + 1]};
  const Complex* z = RunLength(bufferA_.data(), bufferB_.data());
  output[0] = {z[0].real() + z[0].imag(), 0.0};
  output[n] = {z[0].real() - z[0].imag(), 0.0};
  for (std::size_t k = 1; k < n; ++k) {
    const Complex zk = z[k];
    const Complex mirror = std::conj(z[n - k]);
    const Complex even = 0.5 * (zk + mirror);
    const Complex odd = MinusI(0.5 * (zk - mirror));  // (zk - mirror) / 2i
    output[k] = even + realTwiddles_[k] * odd;
  }
}

}  // namespace quor
