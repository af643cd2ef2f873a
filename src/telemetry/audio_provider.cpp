#include "telemetry/audio_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "crash/crash_reporter.h"

namespace quor {

using nlohmann::json;

bool SampleWindow::Append(std::span<const std::int16_t> interleaved, unsigned channels) {
  if (channels == 0 || window_.empty()) return false;
  bool completed = false;
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::int32_t sum = 0;
    for (unsigned channel = 0; channel < channels; ++channel) sum += interleaved[frame * channels + channel];
    window_[writePos_++] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
    if (writePos_ == window_.size()) {
      full_.swap(window_);
      writePos_ = 0;
      completed = true;
    }
  }
  return completed;
}

AudioProvider::AudioProvider(const CaptureOpener& open) {
  auto opened = open();
  if (opened.format) {
    n_ = opened.format->sampleRate * 100u / 1000u;
    channels_ = opened.format->channels;
    window_.emplace(n_);
    spectrum_.assign(n_ / 2, 0);
  }
  if (!opened.capture) {
    CrashReporter::Instance().CaptureException(
        fmt::format("{} failed with code: {}\n", platform::AudioCaptureStepName(opened.failedStep), opened.code));
    return;
  }
  // A format too small to fill a window captures nothing (and publishes no bins).
  if (n_ < 2 || channels_ == 0) return;
  fft_ = std::make_unique<platform::RealFft>(n_);
  capture_ = std::move(opened.capture);
  ready_ = true;
}

AudioProvider::~AudioProvider() = default;

json AudioProvider::GetData() {
  if (ready_ && CaptureStep()) Transform(window_->Full());
  return spectrum_;
}

// Drains every pending packet, so the spectrum follows the sound instead of falling behind
// it; only the newest full window is transformed.
bool AudioProvider::CaptureStep() {
  bool completed = false;
  for (;;) {
    switch (capture_->NextPacket(packet_)) {
      case platform::CaptureRead::Packet:
        completed = window_->Append(packet_, channels_) || completed;
        break;
      case platform::CaptureRead::Empty:
        return completed;
      case platform::CaptureRead::Failed:
        return false;  // silent; the previous spectrum stays
    }
  }
}

void AudioProvider::Transform(std::span<const std::int16_t> window) {
  const auto input = fft_->Input();
  const double scale = static_cast<double>(n_);
  for (std::size_t i = 0; i < window.size(); ++i) input[i] = static_cast<double>(window[i]) / scale;
  fft_->Execute();
  const auto bins = fft_->Output();
  // The magnitude, not the real part alone: a steady tone keeps a steady value whatever
  // its phase in the window.
  for (std::size_t i = 0; i < spectrum_.size(); ++i) spectrum_[i] = static_cast<std::int32_t>(std::abs(bins[i]));
}

}  // namespace quor
