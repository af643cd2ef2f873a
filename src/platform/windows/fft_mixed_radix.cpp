// Windows has no FFTW in our build: the transform port runs the core's mixed-radix FFT,
// which needs no global state, planner lock or aligned allocation.
#include <vector>

#include "platform/fft.h"
#include "telemetry/mixed_radix_fft.h"

namespace quor::platform {

struct RealFft::Plan {
  explicit Plan(std::size_t length) : fft(length), input(length, 0.0), output(fft.BinCount()) {}
  MixedRadixFft fft;
  std::vector<double> input;
  std::vector<std::complex<double>> output;
};

RealFft::RealFft(std::size_t length) : length_(length), plan_(std::make_unique<Plan>(length)) {}

RealFft::~RealFft() = default;

std::span<double> RealFft::Input() { return plan_->input; }

std::span<const std::complex<double>> RealFft::Output() const { return plan_->output; }

void RealFft::Execute() { plan_->fft.Transform(plan_->input, plan_->output); }

}  // namespace quor::platform
