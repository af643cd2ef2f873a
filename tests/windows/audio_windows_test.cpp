// WASAPI loopback: the mix format's conversion to 16-bit samples, and the live device,
// which may be missing (Wine without a sound server, or a Wine whose loopback is not
// implemented): the port must then say which step failed and the provider stay quiet.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/audio_capture.h"
#include "platform/windows/wasapi_format.h"
#include "telemetry/audio_provider.h"

namespace quor::platform {
namespace {

constexpr GUID kPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

WAVEFORMATEXTENSIBLE Format(WORD tag, WORD bits, const GUID& subFormat = kFloat) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = tag;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = 44100;
  format.Format.wBitsPerSample = bits;
  format.Format.nBlockAlign = static_cast<WORD>(2 * bits / 8);
  format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * 44100;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = bits;
    format.SubFormat = subFormat;
  }
  return format;
}

TEST(AudioWindowsTest, MixFormatsBecomeSixteenBitPcmOrAreRefused) {
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE format;
    bool accepted;
  };
  const Case cases[] = {
      {"float", Format(WAVE_FORMAT_IEEE_FLOAT, 32), true},
      {"extensible float", Format(WAVE_FORMAT_EXTENSIBLE, 32, kFloat), true},
      {"16-bit PCM, already what we want", Format(WAVE_FORMAT_PCM, 16), true},
      {"extensible 16-bit PCM", Format(WAVE_FORMAT_EXTENSIBLE, 16, kPcm), true},
      {"extensible 24-bit PCM", Format(WAVE_FORMAT_EXTENSIBLE, 24, kPcm), false},
      {"8-bit PCM", Format(WAVE_FORMAT_PCM, 8), false},
      {"a compressed tag", Format(0x0055, 0), false},
  };
  for (auto c : cases) {
    WAVEFORMATEX& format = c.format.Format;
    ASSERT_EQ(CoerceToInt16(format), c.accepted) << c.what;
    if (!c.accepted) continue;
    EXPECT_EQ(format.wBitsPerSample, 16) << c.what;
    EXPECT_EQ(format.nChannels, 2) << c.what;
    EXPECT_EQ(format.nSamplesPerSec, 44100u) << c.what;
    EXPECT_EQ(format.nBlockAlign, 4) << c.what;
    EXPECT_EQ(format.nAvgBytesPerSec, 4u * 44100) << c.what;
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
      EXPECT_TRUE(IsEqualGUID(c.format.SubFormat, kPcm)) << c.what;
      EXPECT_EQ(c.format.Samples.wValidBitsPerSample, 16) << c.what;
    } else {
      EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM) << c.what;
    }
  }
}

TEST(AudioWindowsTest, TheDefaultDeviceCapturesOrReportsTheStepThatFailed) {
  auto open = OpenAudioLoopback();
  if (!open.capture) {
    // Wine 8 without a sound server: no default endpoint (E_NOTFOUND); with PulseAudio:
    // the format is known but loopback has no capture service (AUDCLNT_E_WRONG_ENDPOINT_TYPE).
    EXPECT_LT(open.code, 0) << AudioCaptureStepName(open.failedStep);
    RecordProperty("failed_step", std::string(AudioCaptureStepName(open.failedStep)));
    return;
  }
  ASSERT_TRUE(open.format);
  EXPECT_GT(open.format->sampleRate, 0u);
  EXPECT_GT(open.format->channels, 0u);
  std::vector<std::int16_t> samples;
  for (int read = 0; read < 20; ++read) {
    const auto result = open.capture->NextPacket(samples);
    ASSERT_NE(result, CaptureRead::Failed);
    if (result == CaptureRead::Packet) {
      EXPECT_EQ(samples.size() % open.format->channels, 0u);
    }
    Sleep(10);
  }
}

TEST(AudioWindowsTest, TheProviderPublishesHalfAWindowOfBinsOrNothing) {
  std::optional<AudioFormat> format;
  bool capturing = false;
  {
    auto probe = OpenAudioLoopback();
    format = probe.format;
    capturing = probe.capture != nullptr;
  }
  // Made on this thread and read on another, as the hub does.
  AudioProvider provider;
  nlohmann::json data;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) data = provider.GetData();
  }).join();
  ASSERT_TRUE(data.is_array());
  if (!format) {
    EXPECT_TRUE(data.empty());  // nothing was learnt about the device
    return;
  }
  // N / 2 bins of a window of 100 ms of frames; silent while nothing is captured.
  ASSERT_EQ(data.size(), format->sampleRate * 100 / 1000 / 2);
  for (const auto& bin : data) {
    ASSERT_TRUE(bin.is_number_integer());
    if (!capturing) {
      ASSERT_EQ(bin, 0);
    }
  }
}

}  // namespace
}  // namespace quor::platform
