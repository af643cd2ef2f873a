// The audio spectrum: windows filled from captured packets, and the provider's transform
// and publishing rules, over a scripted capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>

#include "support/telemetry_fixture.h"
#include "telemetry/audio_provider.h"

namespace quor {
namespace {

using nlohmann::json;
using platform::CaptureRead;
using ::testing::ElementsAre;

// Checks that captured samples become fixed windows and that the provider turns the newest
// complete window into a spectrum of integers. The first two tests drive SampleWindow directly.
// The others build an AudioProvider over a ScriptedCapture, queue packets in a Script shared with
// the fixture, and call GetData, which reads the queue before it answers. A test must therefore
// queue its packets before the GetData call meant to see them, and a partial window left by one
// call carries into the next.
std::vector<std::int16_t> Window(const SampleWindow& window) {
  return {window.Full().begin(), window.Full().end()};
}

// Frames of several channels are averaged to one value, and the remainder is dropped toward zero:
// (-100, -101) sums to -201 and reads as -100, not -101. Append returns true only when the packet
// completed a window.
TEST(SampleWindowTest, ChannelsAreMixedAndEveryFrameIsUsedAcrossWindowBoundaries) {
  SampleWindow window(4);
  // Stereo frames: (100, 300) (-100, -101) (7, 7); the stray last sample is no frame.
  const std::vector<std::int16_t> first = {100, 300, -100, -101, 7, 7, 1};
  EXPECT_FALSE(window.Append(first, 2));
  EXPECT_EQ(window.WritePos(), 3u);

  // (32767, 32767) does not overflow; two frames do not fit and start the next window.
  const std::vector<std::int16_t> second = {32767, 32767, 1, 3, 5, 5};
  EXPECT_TRUE(window.Append(second, 2));
  // The first packet left three values, so only the first frame of the second one fits. The frames
  // (1, 3) and (5, 5) become 2 and 5 at the start of the next window, which is why the write
  // position is 2.
  EXPECT_THAT(Window(window), ElementsAre(200, -100, 7, 32767));
  EXPECT_EQ(window.WritePos(), 2u);

  // Exactly filling the window leaves nothing over.
  EXPECT_TRUE(window.Append(std::vector<std::int16_t>{-8, -8, 9, 9}, 2));
  EXPECT_THAT(Window(window), ElementsAre(2, 5, -8, 9));
  EXPECT_EQ(window.WritePos(), 0u);
}

// Eight mono samples in windows of three complete 1 2 3 and then 4 5 6, while 7 and 8 wait. Full
// gives the later complete window, and the single sample 9 then finishes the one that was waiting.
TEST(SampleWindowTest, APacketSpanningSeveralWindowsKeepsTheNewestFullOne) {
  SampleWindow window(3);
  EXPECT_TRUE(window.Append(std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8}, 1));
  EXPECT_THAT(Window(window), ElementsAre(4, 5, 6));
  EXPECT_EQ(window.WritePos(), 2u);
  EXPECT_TRUE(window.Append(std::vector<std::int16_t>{9}, 1));
  EXPECT_THAT(Window(window), ElementsAre(7, 8, 9));
}

// A capture whose packets the test queues; a null entry is a failed read.
struct Script {
  std::deque<std::optional<std::vector<std::int16_t>>> packets;
};

// Replays a Script through the capture interface. The script is shared, not owned outright, so a
// test can go on queueing packets after the provider has taken its capture.
class ScriptedCapture : public platform::AudioCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  CaptureRead NextPacket(std::vector<std::int16_t>& samples) override {
    // An exhausted script reads as Empty, not Failed, which ends a drain normally.
    if (script_->packets.empty()) return CaptureRead::Empty;
    auto next = std::move(script_->packets.front());
    // The entry is removed before it is examined, so a null entry fails one read only and the
    // packets behind it stay reachable.
    script_->packets.pop_front();
    if (!next) return CaptureRead::Failed;
    samples = std::move(*next);
    return CaptureRead::Packet;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Builds an opener that succeeds with the given format. The lambda copies its arguments, so it
// stays valid after this function returns, and captures it makes read from the one script.
AudioProvider::CaptureOpener Opens(std::shared_ptr<Script> script, std::uint32_t rate, std::uint16_t channels) {
  return [=] {
    platform::AudioCaptureOpen open;
    open.capture = std::make_unique<ScriptedCapture>(script);
    open.format = platform::AudioFormat{rate, channels};
    return open;
  };
}

// `frames` stereo frames of a sine with `cycles` periods per `n` frames.
std::vector<std::int16_t> Tone(std::size_t frames, double cycles, std::size_t n, double amplitude, double phase = 0) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * cycles * static_cast<double>(i) / n + phase)));
    // Both channels get the same value, so mixing them gives exactly that value back and the
    // amplitude is unchanged.
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

// Index of the largest bin. The first one wins a tie, so a spectrum of zeros also gives 0.
std::size_t Peak(const json& spectrum) {
  return static_cast<std::size_t>(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin());
}

class AudioProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { test::TakeCrashEvents(); }
  // A fresh, empty script for each test, as the framework builds a new fixture object every time.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// At 48000 Hz, 100 ms is 4800 frames and half of that is 2400 bins; at 44100 Hz it is 4410 frames
// and 2205 bins. Before any packet arrives the array already has its full length, filled with
// zeros.
TEST_F(AudioProviderTest, TheArrayHoldsHalfOfA100MsWindowOfIntegers) {
  for (const auto& [rate, bins] : {std::pair{48000u, 2400u}, std::pair{44100u, 2205u}}) {
    AudioProvider provider(Opens(script_, rate, 2));
    EXPECT_EQ(provider.GetInterval(), std::chrono::milliseconds(100));
    const json spectrum = provider.GetData();
    EXPECT_EQ(spectrum.size(), bins) << rate;
    EXPECT_TRUE(std::all_of(spectrum.begin(), spectrum.end(), [](const json& v) { return v == 0; }));
  }
}

// The tone has 100 whole periods in a window of 4800 frames, so its energy falls into bin 100
// alone. Each packet is exactly one window, so no phase mixes with the one before.
TEST_F(AudioProviderTest, ASteadyToneReadsTheSameWhateverItsPhase) {
  constexpr std::size_t n = 4800;
  AudioProvider provider(Opens(script_, 48000, 2));
  for (const double phase : {0.0, 0.7, std::numbers::pi / 2, 2.5}) {
    script_->packets.push_back(Tone(n, 100, n, 16000, phase));
    const json spectrum = provider.GetData();
    EXPECT_EQ(Peak(spectrum), 100u) << phase;
    // A real sine splits evenly between a positive and a negative frequency, and only the positive
    // half is published: 16000 reads as 8000.
    EXPECT_NEAR(spectrum[100].get<int>(), 8000, 2) << "half the amplitude, at phase " << phase;
    EXPECT_LE(spectrum[99].get<int>(), 1);
    EXPECT_LE(spectrum[0].get<int>(), 1);
  }
}

// Bin zero has no mirrored partner, so a constant 32767 reads at nearly its full value, not half.
// The lower bound of 32766 leaves room for a result just under the whole number being truncated.
TEST_F(AudioProviderTest, SilenceIsZeroAndFullScaleDcIsBinZeroOnly) {
  constexpr std::size_t n = 4410;
  AudioProvider provider(Opens(script_, 44100, 2));
  script_->packets.push_back(std::vector<std::int16_t>(2 * n, 32767));
  const json dc = provider.GetData();
  EXPECT_GE(dc[0].get<int>(), 32766) << "the mean of the window (truncated)";
  EXPECT_TRUE(std::all_of(dc.begin() + 1, dc.end(), [](const json& v) { return v == 0; }));

  script_->packets.push_back(std::vector<std::int16_t>(2 * n, 0));
  const json silence = provider.GetData();
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](const json& v) { return v == 0; }));
}

TEST_F(AudioProviderTest, WithoutANewFullWindowThePreviousSpectrumStays) {
  constexpr std::size_t n = 4800;
  AudioProvider provider(Opens(script_, 48000, 2));
  script_->packets.push_back(Tone(n, 50, n, 10000));
  const json tone = provider.GetData();
  ASSERT_EQ(Peak(tone), 50u);

  EXPECT_EQ(provider.GetData(), tone) << "no packets";
  // Zero cycles at zero amplitude is silence. These 2400 frames fill only half a window, so
  // nothing new is published, but they stay in the window.
  script_->packets.push_back(Tone(n / 2, 0, n, 0));
  EXPECT_EQ(provider.GetData(), tone) << "half a window";
  script_->packets.push_back(Tone(n, 0, n, 0));
  // The packet queued before this entry completes a window of silence, yet the failed read that
  // follows in the same call keeps that window from being published.
  script_->packets.push_back(std::nullopt);
  EXPECT_EQ(provider.GetData(), tone) << "a failed read yields nothing new";
}

TEST_F(AudioProviderTest, PendingPacketsAreDrainedAndTheNewestFullWindowIsPublished) {
  constexpr std::size_t n = 4800;
  AudioProvider provider(Opens(script_, 48000, 2));
  // Packets of 10 ms: a window of one tone, a window of another, and half of a third.
  std::vector<std::int16_t> sound = Tone(n, 30, n, 8000);
  for (const auto& next : {Tone(n, 200, n, 8000), Tone(n / 2, 400, n, 8000)}) sound.insert(sound.end(), next.begin(), next.end());
  // 960 samples are 480 stereo frames, 10 ms at 48000 Hz. The 12000 frames make 25 packets, so
  // window boundaries never coincide with a single packet's length.
  for (std::size_t at = 0; at < sound.size(); at += 960) {
    script_->packets.emplace_back(std::vector<std::int16_t>(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                                            sound.begin() + static_cast<std::ptrdiff_t>(std::min(at + 960, sound.size()))));
  }
  // One call reads all 25 packets. The window with 30 cycles is passed over, the one with 200 is
  // published, and 2400 frames of the third remain.
  EXPECT_EQ(Peak(provider.GetData()), 200u);
  EXPECT_TRUE(script_->packets.empty());

  // The carried half window is completed by the next half.
  const auto rest = Tone(n, 400, n, 8000);
  // An offset of n samples is n / 2 frames, as each frame has two samples. The tone therefore
  // continues where the queued half stopped.
  script_->packets.emplace_back(std::vector<std::int16_t>(rest.begin() + n, rest.end()));
  EXPECT_EQ(Peak(provider.GetData()), 400u);
}

// A failed opener still yields a usable provider. Without a format the number of bins cannot be
// known and the array is empty; with 48000 Hz known it has 2400 zeros.
TEST_F(AudioProviderTest, ASetUpFailureIsReportedAndTheShapeTellsHowFarItGot) {
  AudioProvider early([] {
    platform::AudioCaptureOpen open;
    open.failedStep = platform::AudioCaptureStep::DefaultEndpoint;
    open.code = 5;
    return open;
  });
  EXPECT_EQ(early.GetData(), json::array()) << "failed before the format was known";

  AudioProvider late([] {
    platform::AudioCaptureOpen open;
    open.format = platform::AudioFormat{48000, 2};
    open.failedStep = platform::AudioCaptureStep::Initialize;
    open.code = -7;
    return open;
  });
  const json zeros = late.GetData();
  EXPECT_EQ(zeros.size(), 2400u);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](const json& v) { return v == 0; }));

  // Each failure is reported once, with the name of the step that failed and its code as a signed
  // number.
  EXPECT_THAT(test::TakeReportedExceptions(),
              ::testing::UnorderedElementsAre("IMMDeviceEnumerator::GetDefaultAudioEndpoint failed with code: 5\n",
                                              "IAudioClient::Initialize failed with code: -7\n"));
}

}  // namespace
}  // namespace quor
