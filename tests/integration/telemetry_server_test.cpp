// A running wallpaper's view of the system data: a real client on the real server and
// message handler, the hub with the real providers, and a private sound server.
#include <gtest/gtest.h>

#include "net/network_manager.h"
#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/library_fixture.h"
#include "support/pulse_server.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = bool (*)(const json&);

bool Text(const json& v) { return v.is_string(); }
// True for signed and unsigned integers alike: 5 and -5 pass, 5.0 does not.
bool Integer(const json& v) { return v.is_number_integer(); }
// The parser stores a non-negative integer as unsigned, so on parsed data this rejects negative
// values.
bool Unsigned(const json& v) { return v.is_number_unsigned(); }
bool Number(const json& v) { return v.is_number(); }
bool TrueFalseOrZero(const json& v) { return v.is_boolean() || v == 0; }

// Every element of `data` is an object (or null where allowed) whose members are among
// `keys`, each of its kind.
void ExpectShape(const std::string& type, const json& data, const std::map<std::string, Kind>& keys,
                 bool nullAllowed = false) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
  ASSERT_TRUE(data.is_array()) << type;
  for (const auto& element : data) {
    if (nullAllowed && element.is_null()) continue;
    ASSERT_TRUE(element.is_object()) << type << ": " << element;
    for (const auto& [key, value] : element.items()) {
      // Only keys that are present get checked. A missing key goes unnoticed, and so does an empty
      // array, which is why the test adds size checks where they matter.
      const auto kind = keys.find(key);
      // This has to stop the helper, because the next line dereferences the iterator.
      ASSERT_NE(kind, keys.end()) << type << " has an unknown key " << key;
      EXPECT_TRUE(kind->second(value)) << type << "." << key << " = " << value;
    }
  }
}

class TelemetryServerTest : public test::LibraryFixture {
 protected:
  // The sound server is up before any client can subscribe, and wallpaper_ has its pointers before
  // the network starts handing it messages. Port 0 is passed in, so the port to connect to is the
  // one WaitUntilListening returns.
  void SetUp() override {
    LibraryFixture::SetUp();
    std::string why;
    sound_ = test::PulseServer::Start(48000, 2, why);
    QUOR_NEED(sound_, why);
    wallpaper_.Initialize({.subscriptions = &hub_, .network = &network_});
    ASSERT_TRUE(network_.Initialize(&wallpaper_, 0));
    const auto port = network_.WaitUntilListening(5s);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // The network stops first, because client messages can reach hub_ through wallpaper_. The hub is
  // reset while network_ still exists for its broadcast callback.
  void TearDown() override {
    network_.Finalize();
    hub_.Reset();
    LibraryFixture::TearDown();
  }

  std::unique_ptr<test::PulseServer> sound_;
  NetworkManager network_;
  // The callback uses network_, which is declared earlier and therefore outlives the hub.
  SubscriptionHub hub_{[this](const std::string& text) { network_.Broadcast(text); }};
  Wallpaper wallpaper_;
  std::uint16_t port_ = 0;
};

TEST_F(TelemetryServerTest, ASubscriberOfEveryTypeReceivesEachInItsShape) {
  test::FrameClient client(port_);
  ASSERT_TRUE(client.ReadFrame());  // connected
  client.SendFrame(R"({"type":"subscriptions","value":{"subscriber":"all",)"
                   R"("subscriptions":["cpu","gpu","battery","ram","disk","network","audio"]}})");

  json value;
  // Each try reads at most one matching frame, and value keeps the latest one. A frame with fewer
  // types just leads to another try.
  const bool complete = test::Eventually([&] {
    const auto frame = client.ReadFrameContaining("subscription_data", 1s);
    if (frame) value = json::parse(*frame)["value"];
    // Before the first frame value is null, whose size is 0, so the condition is false.
    return value.size() == 8;  // the subscriber and seven types
  });
  // The dump is cut because the audio array alone can hold 2400 numbers.
  ASSERT_TRUE(complete) << value.dump().substr(0, 2000);
  EXPECT_EQ(value["subscriber"], "all");

  ExpectShape("cpu", value["cpu"],
              {{"max_clock_speed_MHz", Integer}, {"current_clock_speed_MHz", Integer}, {"num_physical_cores", Integer},
               {"num_logical_cores", Integer}, {"name", Text}, {"usage_pct", Integer}, {"voltage_V", Integer}});
  // ExpectShape accepts an empty array, so the presence of a processor is checked separately.
  EXPECT_FALSE(value["cpu"].empty());
  ExpectShape("gpu", value["gpu"],
              {{"name", Text}, {"memory_total_bytes", Unsigned}, {"memory_used_bytes", Integer},
               {"memory_available_bytes", Unsigned}, {"fan_speed_pct", Unsigned}, {"fan_speed_rpm", Integer},
               {"temperature_C", Number}, {"usage_pct", Number}, {"power_usage_W", Number}, {"clock_speed_MHz", Integer}},
              true);
  ExpectShape("battery", value["battery"],
              {{"is_charging", TrueFalseOrZero}, {"remaining_charge_pct", Integer}, {"remaining_time_min", Integer},
               {"name", Text}});
  ExpectShape("ram", value["ram"],
              {{"name", Text}, {"total_bytes", Unsigned}, {"available_bytes", Unsigned}, {"used_bytes", Unsigned}});
  EXPECT_EQ(value["ram"].size(), 1u);
  ExpectShape("disk", value["disk"],
              {{"name", Text}, {"total_bytes", Unsigned}, {"available_bytes", Unsigned}, {"used_bytes", Unsigned}});
  ExpectShape("network", value["network"],
              {{"name", Text}, {"bandwidth_bps", Text}, {"send_bps", Integer}, {"received_bps", Integer}});
  const json& audio = value["audio"];
  ASSERT_TRUE(audio.is_array());
  // 100 ms at 48000 Hz is 4800 samples; half of that gives 2400 bins of 10 Hz each.
  EXPECT_EQ(audio.size(), 2400u);
  EXPECT_TRUE(std::all_of(audio.begin(), audio.end(), Integer));
}

}  // namespace
}  // namespace quor
