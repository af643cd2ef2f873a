#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/fft.h"

namespace quor::platform {
namespace {

// FFTW's planner and its clean-up share global state: one lock for both, and the global
// state lives while any transform does.
std::mutex plannerMutex;
int liveTransforms = 0;  // under plannerMutex

}  // namespace

struct RealFft::Plan {
  double* input = nullptr;
  fftw_complex* output = nullptr;
  fftw_plan plan = nullptr;
};

RealFft::RealFft(std::size_t length) : length_(length), plan_(std::make_unique<Plan>()) {
  const int n = static_cast<int>(length);
  std::lock_guard lock(plannerMutex);
  if (liveTransforms++ == 0) fftw_init_threads();
  plan_->input = fftw_alloc_real(length);
  plan_->output = fftw_alloc_complex(length / 2 + 1);
  if (plan_->input && plan_->output) {
    plan_->plan = fftw_plan_dft_r2c_1d(n, plan_->input, plan_->output, FFTW_ESTIMATE);
  }
  if (!plan_->plan) {
    fftw_free(plan_->input);
    fftw_free(plan_->output);
    if (--liveTransforms == 0) fftw_cleanup_threads();
    throw std::bad_alloc();
  }
  std::fill(plan_->input, plan_->input + length, 0.0);
}

RealFft::~RealFft() {
  std::lock_guard lock(plannerMutex);
  fftw_destroy_plan(plan_->plan);
  fftw_free(plan_->input);
  fftw_free(plan_->output);
  if (--liveTransforms == 0) fftw_cleanup_threads();  // also ends the planner's global state
}

std::span<double> RealFft::Input() { return {plan_->input, length_}; }

std::span<const std::complex<double>> RealFft::Output() const {
  // fftw_complex is laid out as std::complex<double> (the library documents this).
  return {reinterpret_cast<const std::complex<double>*>(plan_->output), length_ / 2 + 1};
}

void RealFft::Execute() { fftw_execute(plan_->plan); }

}  // namespace quor::platform
