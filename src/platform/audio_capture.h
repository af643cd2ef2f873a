#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// Loopback capture of what the default output device plays, as interleaved signed 16-bit
// samples at the device's own rate and channel count: WASAPI loopback on Windows, the
// PulseAudio (or PipeWire-pulse) monitor of the default sink on Linux.
namespace quor::platform {

struct AudioFormat {
  std::uint32_t sampleRate = 0;  // frames per second
  std::uint16_t channels = 0;
};

enum class CaptureRead {
  Packet,  // `samples` holds one packet: whole frames, interleaved
  Empty,   // nothing is pending
  Failed,
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;  // stops and releases the capture
  // The next pending packet; `samples` is replaced.
  virtual CaptureRead NextPacket(std::vector<std::int16_t>& samples) = 0;
};

// The set-up step that failed, named after the Windows calls so reports read the same on
// every platform.
enum class AudioCaptureStep {
  InitializeCom,
  CreateEnumerator,  // Linux: connecting to the sound server
  DefaultEndpoint,   // Linux: the default sink
  ActivateClient,
  MixFormat,         // Linux: the default sink's rate and channels
  Initialize,        // Linux: the record stream on the sink's monitor
  CaptureService,
  Start,
};

constexpr std::string_view AudioCaptureStepName(AudioCaptureStep step) {
  switch (step) {
    case AudioCaptureStep::InitializeCom: return "CoInitializeEx";
    case AudioCaptureStep::CreateEnumerator: return "CoCreateInstance";
    case AudioCaptureStep::DefaultEndpoint: return "IMMDeviceEnumerator::GetDefaultAudioEndpoint";
    case AudioCaptureStep::ActivateClient: return "IMMDevice::Activate(IAudioClient)";
    case AudioCaptureStep::MixFormat: return "IAudioClient::GetMixFormat";
    case AudioCaptureStep::Initialize: return "IAudioClient::Initialize";
    case AudioCaptureStep::CaptureService: return "IAudioClient::GetService(IAudioCaptureClient)";
    case AudioCaptureStep::Start: return "IAudioClient::Start";
  }
  return "";
}

struct AudioCaptureOpen {
  std::unique_ptr<AudioCapture> capture;  // null on failure
  std::optional<AudioFormat> format;      // known once the mix format was read, even if a later step failed
  AudioCaptureStep failedStep = AudioCaptureStep::InitializeCom;
  std::int32_t code = 0;  // HRESULT on Windows, a PulseAudio error code on Linux
};

// Starts capturing the default output device.
AudioCaptureOpen OpenAudioLoopback();

}  // namespace quor::platform
