#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

// Real-to-complex discrete Fourier transforms (FFTW, double precision).
namespace quor::platform {

// One transform length, planned once and run as often as needed. Planning and clean-up of
// the library's global state are serialised inside; one object is used by one thread.
class RealFft {
 public:
  explicit RealFft(std::size_t length);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t Length() const { return length_; }
  // `Length()` samples, filled by the caller before each Execute.
  std::span<double> Input();
  // The `Length() / 2 + 1` bins of the last Execute.
  std::span<const std::complex<double>> Output() const;
  void Execute();

 private:
  struct Plan;
  std::size_t length_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace quor::platform
