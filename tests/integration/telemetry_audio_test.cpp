// The audio provider end to end: a private PulseAudio daemon with a null sink as the default
// output, a generated tone played into it, and the spectrum read from its monitor.
#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/telemetry_fixture.h"
#include "telemetry/audio_provider.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::size_t Peak(const json& spectrum) {
  return static_cast<std::size_t>(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin());
}

bool AllZero(const json& spectrum) {
  return std::all_of(spectrum.begin(), spectrum.end(), [](const json& v) { return v == 0; });
}

// Polls the provider until `done` holds for its spectrum, for at most 5 s.
template <typename Done>
bool PollUntil(AudioProvider& provider, Done done) {
  return test::Eventually([&] { return done(provider.GetData()); }, 5s);
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TakeCrashEvents();
    std::string why;
    server_ = test::PulseServer::Start(48000, 2, why);
    QUOR_NEED(server_, why);
  }
  std::unique_ptr<test::PulseServer> server_;
};

TEST_F(PulseAudioTest, TheSpectrumFollowsWhatTheDefaultOutputPlays) {
  AudioProvider provider;
  ASSERT_EQ(provider.GetData().size(), 2400u) << "100 ms at 48 kHz";
  ASSERT_TRUE(test::TakeReportedExceptions().empty());

  {
    // 1000 Hz lands on bin 100 (10 Hz per bin); the window holds whole periods, so a steady
    // tone reads half its amplitude in every window.
    test::TonePlayer tone(server_->Address(), 48000, 2, 1000.0, 16000);
    std::string error;
    ASSERT_TRUE(tone.Playing(error)) << error;
    auto steady = [](const json& s) { return Peak(s) == 100 && s[100] >= 7600 && s[100] <= 8400; };
    ASSERT_TRUE(PollUntil(provider, steady)) << "no tone in the spectrum";
    for (int window = 0; window < 5; ++window) {
      std::this_thread::sleep_for(provider.GetInterval());
      const json spectrum = provider.GetData();
      EXPECT_TRUE(steady(spectrum)) << "window " << window << ": bin 100 = " << spectrum[100];
    }

    // A suspended sink sends nothing: the last spectrum is kept.
    ASSERT_TRUE(server_->Pactl({"suspend-sink", test::PulseServer::kSink, "1"}));
    std::this_thread::sleep_for(300ms);
    const json kept = provider.GetData();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(provider.GetData(), kept);
    ASSERT_TRUE(server_->Pactl({"suspend-sink", test::PulseServer::kSink, "0"}));
  }

  EXPECT_TRUE(PollUntil(provider, AllZero)) << "silence after the tone stopped";
  EXPECT_TRUE(test::TakeReportedExceptions().empty());
}

TEST(PulseAudioSetupTest, NoSoundServerIsReportedAndGivesAnEmptyArray) {
  test::TakeCrashEvents();
  test::TempDir folder;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (folder.path() / "no-such-socket").string());
  AudioProvider provider;
  EXPECT_EQ(provider.GetData(), json::array());
  const auto reports = test::TakeReportedExceptions();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("CoCreateInstance failed with code: ", 0), 0u) << reports[0];
}

}  // namespace
}  // namespace quor
