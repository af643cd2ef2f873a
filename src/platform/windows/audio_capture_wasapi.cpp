// Loopback capture of the default render device through WASAPI, converted to 16-bit PCM
// by the audio engine (the shared-mode mix format with its sample type changed).
//
// The provider is made on one thread and read on its polling thread, which never enters
// COM itself: the capture holds a use of the process's multithreaded apartment for its
// whole life (CoIncrementMTAUsage), so the interfaces stay valid on any thread after the
// set-up thread has left COM again.
#include <windows.h>
#include <audioclient.h>
#include <combaseapi.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <algorithm>
#include <cstring>

#include "platform/audio_capture.h"
#include "platform/windows/wasapi_format.h"

namespace quor::platform {
namespace {

// The GUIDs, defined here rather than taken from a library the static build lacks.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// One second of buffer, in 100-ns units.
constexpr REFERENCE_TIME kBufferDuration = 10'000'000;
// The most a mix format may ask for: the window and its transform are sized from it.
constexpr DWORD kMaxSampleRate = 768'000;
constexpr WORD kMaxChannels = 64;

template <typename Interface>
void Release(Interface*& pointer) {
  if (pointer) pointer->Release();
  pointer = nullptr;
}

struct FormatFree {
  void operator()(WAVEFORMATEX* format) const { CoTaskMemFree(format); }
};

class WasapiCapture final : public AudioCapture {
 public:
  WasapiCapture() = default;
  ~WasapiCapture() override {
    if (client_) client_->Stop();
    Release(capture_);
    Release(client_);
    if (mtaCookie_) CoDecrementMTAUsage(mtaCookie_);
  }
  WasapiCapture(const WasapiCapture&) = delete;
  WasapiCapture& operator=(const WasapiCapture&) = delete;

  bool Open(AudioCaptureOpen& result) {
    auto fail = [&](AudioCaptureStep step, HRESULT code) {
      result.failedStep = step;
      result.code = static_cast<std::int32_t>(code);
      return false;
    };
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return fail(AudioCaptureStep::InitializeCom, hr);
    hr = CoIncrementMTAUsage(&mtaCookie_);
    if (FAILED(hr)) {
      mtaCookie_ = nullptr;
      CoUninitialize();
      return fail(AudioCaptureStep::InitializeCom, hr);
    }

    IMMDeviceEnumerator* enumerator = nullptr;
    hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                          reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) {
      CoUninitialize();
      return fail(AudioCaptureStep::CreateEnumerator, hr);
    }
    IMMDevice* device = nullptr;
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (FAILED(hr)) {
      Release(enumerator);
      CoUninitialize();
      return fail(AudioCaptureStep::DefaultEndpoint, hr);
    }
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
    Release(device);
    Release(enumerator);
    CoUninitialize();
    if (FAILED(hr)) {
      client_ = nullptr;
      return fail(AudioCaptureStep::ActivateClient, hr);
    }

    WAVEFORMATEX* raw = nullptr;
    hr = client_->GetMixFormat(&raw);
    if (FAILED(hr) || !raw) return fail(AudioCaptureStep::MixFormat, FAILED(hr) ? hr : E_POINTER);
    std::unique_ptr<WAVEFORMATEX, FormatFree> format(raw);
    if (!CoerceToInt16(*format) || format->nChannels == 0 || format->nChannels > kMaxChannels ||
        format->nSamplesPerSec == 0 || format->nSamplesPerSec > kMaxSampleRate) {
      return fail(AudioCaptureStep::MixFormat, AUDCLNT_E_UNSUPPORTED_FORMAT);
    }
    result.format = AudioFormat{format->nSamplesPerSec, format->nChannels};
    channels_ = format->nChannels;

    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kBufferDuration, 0, format.get(),
                             nullptr);
    if (FAILED(hr)) return fail(AudioCaptureStep::Initialize, hr);
    hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
    if (FAILED(hr)) {
      capture_ = nullptr;
      return fail(AudioCaptureStep::CaptureService, hr);
    }
    hr = client_->Start();
    if (FAILED(hr)) return fail(AudioCaptureStep::Start, hr);
    return true;
  }

  CaptureRead NextPacket(std::vector<std::int16_t>& samples) override {
    samples.clear();
    UINT32 pending = 0;
    if (FAILED(capture_->GetNextPacketSize(&pending))) return CaptureRead::Failed;
    if (pending == 0) return CaptureRead::Empty;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return CaptureRead::Failed;
    const std::size_t count = static_cast<std::size_t>(frames) * channels_;
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || !data) {
      samples.assign(count, 0);  // the engine marks silence; the buffer's bytes mean nothing then
    } else {
      samples.resize(count);
      std::memcpy(samples.data(), data, count * sizeof(std::int16_t));
    }
    if (FAILED(capture_->ReleaseBuffer(frames))) return CaptureRead::Failed;
    return frames == 0 ? CaptureRead::Empty : CaptureRead::Packet;
  }

 private:
  CO_MTA_USAGE_COOKIE mtaCookie_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  std::size_t channels_ = 0;
};

}  // namespace

bool CoerceToInt16(WAVEFORMATEX& format) {
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    format.wFormatTag = WAVE_FORMAT_PCM;
  } else if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    auto& extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE&>(format);
    if (IsEqualGUID(extensible.SubFormat, kSubtypeFloat)) {
      extensible.SubFormat = kSubtypePcm;
      extensible.Samples.wValidBitsPerSample = 16;
    } else if (!(IsEqualGUID(extensible.SubFormat, kSubtypePcm) && format.wBitsPerSample == 16)) {
      return false;
    }
  } else if (!(format.wFormatTag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16)) {
    // 16-bit PCM needs no conversion and is taken as it is.
    return false;
  }
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<WORD>(format.nChannels * 2);
  format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
  return true;
}

AudioCaptureOpen OpenAudioLoopback() {
  AudioCaptureOpen result;
  auto capture = std::make_unique<WasapiCapture>();
  if (capture->Open(result)) result.capture = std::move(capture);
  return result;
}

}  // namespace quor::platform
