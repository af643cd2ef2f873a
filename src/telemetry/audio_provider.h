#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/fft.h"
#include "telemetry/provider.h"

namespace quor {

// Collects captured sound into windows of a fixed number of samples. Each frame's channels
// are mixed to one sample, every frame of every packet is used, and what does not fit into
// a full window starts the next one.
class SampleWindow {
 public:
  explicit SampleWindow(std::size_t length) : window_(length, 0), full_(length, 0) {}

  // Appends a packet of interleaved frames; true when it completed at least one window,
  // the latest of which is then `Full()`.
  bool Append(std::span<const std::int16_t> interleaved, unsigned channels);
  std::span<const std::int16_t> Full() const { return full_; }
  std::size_t WritePos() const { return writePos_; }

 private:
  std::vector<std::int16_t> window_;
  std::vector<std::int16_t> full_;
  std::size_t writePos_ = 0;
};

// "audio": a coarse spectrum of what the default output plays. Windows of N = 100 ms of
// frames are transformed (samples scaled by 1 / N) and the magnitudes of the lower N / 2
// bins published as integers; polled every 100 ms.
class AudioProvider : public IProvider {
 public:
  using CaptureOpener = std::function<platform::AudioCaptureOpen()>;

  explicit AudioProvider(const CaptureOpener& open = platform::OpenAudioLoopback);
  ~AudioProvider() override;
  AudioProvider(const AudioProvider&) = delete;
  AudioProvider& operator=(const AudioProvider&) = delete;

  std::chrono::milliseconds GetInterval() override { return std::chrono::milliseconds(100); }
  // The N / 2 magnitudes of the newest full window, or the previous ones when no window
  // was completed since; [] when capturing could not start before the format was known.
  nlohmann::json GetData() override;

 private:
  bool CaptureStep();
  void Transform(std::span<const std::int16_t> window);

  // Polling thread only, after construction. The transform outlives the capture.
  std::unique_ptr<platform::RealFft> fft_;
  std::unique_ptr<platform::AudioCapture> capture_;
  std::uint32_t n_ = 0;
  unsigned channels_ = 0;
  std::optional<SampleWindow> window_;
  std::vector<std::int32_t> spectrum_;
  std::vector<std::int16_t> packet_;
  bool ready_ = false;
};

}  // namespace quor
