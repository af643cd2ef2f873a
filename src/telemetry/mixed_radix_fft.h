#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace quor {

// Real-to-complex discrete Fourier transform of any length, for platforms without FFTW.
// The audio windows are 100 ms of frames (4800 = 2^6 * 3 * 5^2 at 48 kHz, 4410 at 44.1 kHz),
// so the length is factored into radices 4, 2, 3, 5 and any other small prime; even lengths
// run as a complex transform of half the length. A length with a prime factor above 64 runs
// as a convolution of power-of-two transforms (Bluestein), so no length costs n^2.
// Everything a transform needs (twiddles, chirp, work buffers) is made once, in the
// constructor; Transform allocates nothing.
//
// Output bin k is sum_j x[j] * exp(-2 pi i j k / n), unscaled, as FFTW's r2c gives it.
// One object is used by one thread at a time.
class MixedRadixFft {
 public:
  // `length` >= 1; throws std::invalid_argument for 0.
  explicit MixedRadixFft(std::size_t length);

  std::size_t Length() const { return length_; }
  std::size_t BinCount() const { return length_ / 2 + 1; }

  // `input` holds Length() samples, `output` at least BinCount() bins (more are left alone).
  // Throws std::invalid_argument when a span is too short.
  void Transform(std::span<const double> input, std::span<std::complex<double>> output);

 private:
  using Complex = std::complex<double>;

  // One pass of the self-sorting (Stockham) transform: `radix`-point butterflies over
  // `blocks` groups at stride `stride`, each output multiplied by its twiddle.
  struct Stage {
    std::size_t radix;
    std::size_t blocks;      // the remaining length divided by the radix
    std::size_t stride;      // the product of the radices before this one
    std::size_t twiddleAt;   // first of this stage's blocks * (radix - 1) twiddles
    std::size_t rootsAt;     // a generic radix's exp(-2 pi i j / radix), j < radix
  };

  // Plans the Stockham passes for `n` points.
  void PlanStages(std::size_t n);
  // The Stockham passes over `data`, with `work` as the other buffer; returns the one
  // holding the result.
  Complex* RunComplex(Complex* data, Complex* work);
  // The complex transform of complexLength_ points in `data` (both buffers hold
  // engineLength_ points); returns the buffer holding the result.
  Complex* RunLength(Complex* data, Complex* work);

  std::size_t length_;
  std::size_t complexLength_;  // length_ / 2 for even lengths, else length_
  std::size_t engineLength_;   // the Stockham passes' length: complexLength_, or Bluestein's power of two
  std::vector<Stage> stages_;
  std::vector<Complex> twiddles_;      // every stage's twiddles, in stage order
  std::vector<Complex> realTwiddles_;  // exp(-2 pi i k / length_), k < length_ / 2 (even lengths)
  std::vector<Complex> roots_;         // the generic radices' roots, in stage order
  std::vector<Complex> scratch_;       // a generic butterfly's inputs and outputs
  std::vector<Complex> chirp_;         // Bluestein: exp(-pi i j^2 / complexLength_); empty otherwise
  std::vector<Complex> kernel_;        // Bluestein: the transform of the conjugate chirp, wrapped
  std::vector<Complex> bufferA_;
  std::vector<Complex> bufferB_;
};

}  // namespace quor
