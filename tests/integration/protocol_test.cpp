// Running wallpapers' conversation with the host: real TCP clients, the real server,
// protocol, controller and hub; fakes only for what draws, launches and samples.
#include "net/message_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "stats/stats_reporter.h"
#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/library_fixture.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FrameClient;

// Frames from a FrameClient go through network_ to wallpaper_, which acts on the fakes and on
// hub_; the hub's data goes back out as a broadcast to all clients. Tests look at both ends: the
// frames received and what the fakes recorded.
class ProtocolTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    // The base class goes first: the packages and the Runners folder below need the folders it
    // sets up.
    LibraryFixture::SetUp();
    mossManifest_ = WritePackage("moss", test::MediaManifest("Moss", "image", "moss.png"));
    auroraManifest_ = WritePackage("aurora", test::LiveManifest("Aurora", "a.unx"));
    // The package's runner is "downloaded" already, so it applies at once.
    fs::create_directories(dataFolder_ / "Runners" / "2.3.1");
    // An empty file is enough, because the fake launcher does not run it.
    test::WriteFile(dataFolder_ / "Runners" / "2.3.1" / "lw-runner", "");

    // Wired up before the network starts, since a client may send a message as soon as the port is
    // open.
    wallpaper_.Initialize({.background = &background_,
                           .media = &media_,
                           .launcher = &launcher_,
                           .subscriptions = &hub_,
                           .network = &network_});
    ASSERT_TRUE(network_.Initialize(&wallpaper_, 0));
    const auto port = network_.WaitUntilListening(5s);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // The reverse of SetUp: the network stops before the library under it is taken away.
  void TearDown() override {
    network_.Finalize();
    LibraryFixture::TearDown();
  }
  // Reads the greeting as well as checking it, so the next ReadFrame of a test gets the answer to
  // its own message. EXPECT is used because ASSERT cannot leave a function that returns a value.
  std::unique_ptr<FrameClient> Connect(const std::string& expectedFirst = "{\"type\": \"connected\"}") {
    auto client = std::make_unique<FrameClient>(port_);
    EXPECT_EQ(client->ReadFrame(), expectedFirst);
    return client;
  }
  // Round trip through the handler, so earlier frames of this client have been handled.
  static void Sync(FrameClient& client) {
    client.SendFrame(R"({"type":"ping"})");
    // Broadcasts may arrive ahead of the pong, so this looks for it instead of taking the next
    // frame. It says nothing about other clients' messages, which is why tests with two senders
    // sync both.
    ASSERT_TRUE(client.ReadFrameContaining("pong"));
  }
  std::string Path(const fs::path& manifest, const char* file) { return (manifest.parent_path() / file).string(); }

  test::FakeBackground background_;
  test::FakeMedia media_;
  test::FakeLauncher launcher_;
  NetworkManager network_;
  // Declared after network_ and so destroyed before it: the broadcast callback uses network_ and
  // must not outlive it.
  SubscriptionHub hub_{
      [this](const std::string& text) { network_.Broadcast(text); },
      [](std::string_view name) -> std::shared_ptr<IProvider> {
        const std::string type(name);
        // Three known types are enough; for any other name the hub gets no provider.
        if (type != "cpu" && type != "audio" && type != "ram") return nullptr;
        // The period given here drives the pace: 100 ms for audio makes ten rounds a second, 1000
        // ms for the others makes one.
        return std::make_shared<test::FakeProvider>([type] { return json::array({{{"type", type}}}); },
                                                    type == "audio" ? 100ms : 1000ms);
      }};
  Wallpaper wallpaper_;
  fs::path mossManifest_;
  fs::path auroraManifest_;
  std::uint16_t port_ = 0;
};

TEST_F(ProtocolTest, PingIsAnsweredToItsSenderOnly) {
  auto asking = Connect();
  auto other = Connect();
  asking->SendFrame(R"({"type":"ping"})");
  EXPECT_EQ(asking->ReadFrame(), "{\"type\": \"pong\"}");
  // Silence can only be shown by waiting, so this costs the full 300 ms when the test passes.
  EXPECT_FALSE(other->ReadFrame(300ms));
}

TEST_F(ProtocolTest, WhatDoesNotParseOrFitIsDroppedAndTheConnectionStays) {
  DebugLogCapture log;
  auto client = Connect();
  // One text for each way to fail: empty, broken, a type that is no text, no object at all, values
  // of the wrong kind and an unknown type. They go out back to back, and the Sync after the loop
  // makes sure the log is complete before it is read.
  for (const char* text : {"", "{not json", R"({"type":5})", R"([1,2])", R"({"type":"set_wallpaper","value":7})",
                           R"({"type":"subscriptions","value":{"subscriber":"A","subscriptions":"cpu"}})",
                           R"({"type":"who knows"})"}) {
    client->SendFrame(text);
  }
  Sync(*client);
  // Comes from the empty text, the first of the list: the parser meets the end of input at column
  // 1.
  EXPECT_TRUE(log.Contains("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                           "parsing value - unexpected end of input; expected '[', '{', or a literal\n"));
  EXPECT_TRUE(log.Contains("Ignoring a message without a text \"type\"\n"));
  EXPECT_TRUE(log.Contains("Ignoring set_wallpaper without a text path\n"));
  // An unknown type is logged with its whole message.
  EXPECT_TRUE(log.Contains("{\"type\":\"who knows\"}\n"));
  EXPECT_FALSE(client->ReadFrame(200ms)) << "nothing was sent back";
}

TEST_F(ProtocolTest, SetAndGetWallpaperBroadcastTheActivePath) {
  auto first = Connect();
  auto second = Connect();
  // Unlike a ping, this question is answered to all clients, so both have to read the frame or it
  // would be taken for the next answer.
  first->SendFrame(R"({"type":"get_wallpaper"})");
  EXPECT_EQ(first->ReadFrame(), R"({"type":"running_wallpaper","value":""})");
  EXPECT_EQ(second->ReadFrame(), R"({"type":"running_wallpaper","value":""})");

  const std::string moss = Path(mossManifest_, "moss.png");
  first->SendFrame(json{{"type", "set_wallpaper"}, {"value", moss}}.dump());
  // json keeps object keys sorted and dumps without spaces, so comparing whole texts is reliable.
  const std::string expected = json{{"type", "running_wallpaper"}, {"value", moss}}.dump();
  EXPECT_EQ(first->ReadFrame(), expected);
  EXPECT_EQ(second->ReadFrame(), expected);
  EXPECT_THAT(media_.shown, ::testing::ElementsAre(moss));

  // No match: nothing changes and the active path is reported again.
  second->SendFrame(R"({"type":"set_wallpaper","value":"/not/installed.png"})");
  // The expected value is still the moss path: a failed change reports what is active, not what
  // was asked for.
  EXPECT_EQ(second->ReadFrame(), expected);
}

TEST_F(ProtocolTest, AReconnectingRunnerIsGreetedWithTheValuesStoredNow) {
  auto runner = Connect();
  const std::string aurora = Path(auroraManifest_, "a.unx");
  runner->SendFrame(json{{"type", "set_wallpaper"}, {"value", aurora}}.dump());
  ASSERT_TRUE(runner->ReadFrameContaining("running_wallpaper"));
  // The live package went to the launcher. It has to be active before the config messages below,
  // since values are stored for the active wallpaper.
  EXPECT_EQ(launcher_.launches.size(), 1u);

  runner->SendFrame(R"({"type":"config_definition","value":{"sections":[]}})");
  runner->SendFrame(R"({"type":"config","value":{"speed":2,"colors":{"sky":"#000","sea":"#00f"}}})");
  Sync(*runner);
  EXPECT_EQ(wallpaper_.ConfigDefinition(), (json{{"sections", json::array()}}));
  const json stored = {{"speed", 2}, {"colors", {{"sky", "#000"}, {"sea", "#00f"}}}};
  // The values are kept in the settings under the wallpaper's path, which is how they outlast the
  // connection.
  EXPECT_EQ(GetWallpaperConfig(aurora), stored);
  // Greeted with the plain message, the runner would store its defaults over these.
  runner.reset();
  // The greeting with values is dumped without spaces, while the plain one has a space after the
  // colon, so the exact texts tell the two apart.
  runner = Connect(json({{"type", "connected"}, {"value", stored}}).dump());

  // Only "sky" is given. The update is merged level by level, so "sea" beside it and "speed" above
  // it keep their values, and the runner is sent the complete result.
  wallpaper_.UpdateConfig({{"colors", {{"sky", "#fff"}}}});
  const json values = {{"speed", 2}, {"colors", {{"sky", "#fff"}, {"sea", "#00f"}}}};
  EXPECT_EQ(runner->ReadFrame(), json({{"type", "config_update"}, {"value", values}}).dump());
  Connect(json({{"type", "connected"}, {"value", values}}).dump());

  // Values stored empty again greet with the plain message.
  runner->SendFrame(R"({"type":"config","value":{}})");
  // The next client is a separate connection with no order relative to this one, so the empty
  // values must be stored before it connects.
  Sync(*runner);
  Connect("{\"type\": \"connected\"}");
}

TEST_F(ProtocolTest, SubscriptionRoundsFollowWhatEachSubscriberWants) {
  auto a = Connect();
  auto b = Connect();
  a->SendFrame(R"({"type":"subscriptions","value":{"subscriber":"A","subscriptions":["cpu","audio"]}})");
  b->SendFrame(R"({"type":"subscriptions","value":{"subscriber":"B","subscriptions":["ram"]}})");
  Sync(*a);
  Sync(*b);

  // Every client sees every subscriber's message, ten rounds a second while audio is wanted.
  const auto start = std::chrono::steady_clock::now();
  int forA = 0, forB = 0;
  while (std::chrono::steady_clock::now() - start < 1s) {
    // b asked for "ram" alone, yet receives the messages meant for A too, and at the pace that A's
    // audio sets.
    const auto frame = b->ReadFrameContaining("subscription_data", 500ms);
    ASSERT_TRUE(frame);
    const json message = json::parse(*frame);
    if (message["value"]["subscriber"] == "A") ++forA;
    if (message["value"]["subscriber"] == "B") ++forB;
  }
  // Ten rounds are due in the second; seven leaves room for a slow machine and is still far above
  // the one round of the slow pace.
  EXPECT_GE(forA, 7);
  EXPECT_GE(forB, 7);

  // Without audio the rounds slow to one a second.
  a->SendFrame(R"({"type":"subscriptions","value":{"subscriber":"A","subscriptions":["cpu"]}})");
  // A's new list replaces the old one instead of adding to it, so audio is no longer wanted by
  // anybody.
  Sync(*a);
  // Drop the frames of the faster rounds still on their way, until the line goes quiet.
  while (b->ReadFrame(300ms)) {
  }
  // The drain above can end only because rounds are now a second apart; at 100 ms there would be
  // no 300 ms of quiet. This frame then marks the start of a round to measure from.
  ASSERT_TRUE(b->ReadFrameContaining("\"subscriber\":\"B\"", 2s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->ReadFrameContaining("\"subscriber\":\"B\"", 2s));
  // One full period lies between two messages for B; 800 ms instead of 1000 allows for uneven
  // delivery.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 800ms);

  // Clearing the wallpaper resets the hub: no more data.
  wallpaper_.Clear();
  // A round already under way may still send, so its frames are given time to arrive and are then
  // dropped.
  std::this_thread::sleep_for(150ms);
  while (b->ReadFrame(50ms)) {
  }
  // Longer than the slow period of one second, so a hub that was still running would be caught.
  EXPECT_FALSE(b->ReadFrameContaining("subscription_data", 1500ms));
}

TEST_F(ProtocolTest, DeeplyNestedTextIsRefusedWithoutEndingTheProgram) {
  // 58,000 nested arrays in 116 KB: printing them would overflow this thread's stack.
  const std::string deep = std::string(58000, '[') + std::string(58000, ']');
  auto client = Connect();
  client->SendFrame(deep);  // nobody reads the diagnostics, as in the field
  Sync(*client);

  // Starts after the first deep text has been handled, so its line is not among the two counted
  // below.
  DebugLogCapture log;
  client->SendFrame(deep);
  // Here the depth sits inside an otherwise valid message, so the limit has to hold for nested
  // values and not just for a text that is all brackets.
  client->SendFrame(R"({"type":"config","value":)" + deep + "}");
  Sync(*client);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "JSON nested deeper than 128 levels\n"), 2);
  EXPECT_TRUE(wallpaper_.ConfigValues().is_null()) << "nothing was stored";
}

TEST_F(ProtocolTest, SubscriptionsEndWithTheConnectionThatMadeThem) {
  auto leaving = Connect();
  auto staying = Connect();
  leaving->SendFrame(R"({"type":"subscriptions","value":{"subscriber":"gone","subscriptions":["audio","cpu"]}})");
  staying->SendFrame(R"({"type":"subscriptions","value":{"subscriber":"kept","subscriptions":["ram"]}})");
  Sync(*leaving);
  Sync(*staying);
  // Shows that the subscription worked before the client leaves; otherwise its absence later would
  // prove nothing.
  ASSERT_TRUE(staying->ReadFrameContaining("\"subscriber\":\"gone\"", 2s));

  leaving->Close();
  // The server notices the closed connection in its own time, so the state is polled rather than
  // read once.
  ASSERT_TRUE(test::Eventually([&] { return hub_.PolledTypes() == std::vector<std::string>{"ram"}; }, 5s));
  // The audio subscription left with its client, so the pace falls back from 100 ms to that of
  // "ram".
  EXPECT_EQ(hub_.PublishPeriodMs(), 1000);
  while (staying->ReadFrame(300ms)) {
  }
  // Two rounds for "kept", none for "gone".
  for (int round = 0; round < 2; ++round) {
    const auto frame = staying->ReadFrameContaining("subscription_data", 2s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::parse(*frame)["value"]["subscriber"], "kept");
  }

  // The runner comes back and subscribes again.
  auto back = Connect();
  // The same subscriber name works again on a new connection; ending the old one does not bar it.
  back->SendFrame(R"({"type":"subscriptions","value":{"subscriber":"gone","subscriptions":["cpu"]}})");
  EXPECT_TRUE(back->ReadFrameContaining("\"subscriber\":\"gone\"", 3s));
}

TEST_F(ProtocolTest, ValuesTooBigForOneMessageAreNotStoredAndGreetingsGoOn) {
  DebugLogCapture log;
  const std::string aurora = Path(auroraManifest_, "a.unx");
  auto runner = Connect();
  runner->SendFrame(json{{"type", "set_wallpaper"}, {"value", aurora}}.dump());
  ASSERT_TRUE(runner->ReadFrameContaining("running_wallpaper"));

  // Dumped, this is 70011 bytes: the 70000 letters and 11 for {"blob":""}.
  const json big = {{"blob", std::string(70000, 'c')}};
  runner->SendFrame(json{{"type", "config"}, {"value", big}}.dump());
  runner->SendFrame(json{{"type", "config_definition"}, {"value", big}}.dump());
  // The largest values that still fit "config_update" are kept.
  const json largest = {{"blob", std::string(65532 - 44, 'c')}};
  // The limit applies to the whole message. The wrapper {"type":"config_update","value":} takes 33
  // bytes and {"blob":""} takes 11, hence the 44 taken off: 65488 letters make exactly 65532
  // bytes.
  ASSERT_EQ(json({{"type", "config_update"}, {"value", largest}}).dump().size(), 65532u);
  runner->SendFrame(json{{"type", "config"}, {"value", largest}}.dump());
  Sync(*runner);
  // Sizes are those of the message that would carry the values onward: 70011 + 33 = 70044 as
  // "config_update", and 70011 + 37 = 70048 as "config_definition".
  EXPECT_TRUE(log.Contains("Refusing config values too big for one message. size: 70044, max_size: 65532\n"));
  EXPECT_TRUE(log.Contains("Refusing a config definition too big for one message. size: 70048, max_size: 65532\n"));
  EXPECT_EQ(GetWallpaperConfig(aurora), largest);
  EXPECT_TRUE(wallpaper_.ConfigDefinition().is_null());

  // Values stored before this guard existed (written straight into the file): the runner's
  // next start greets with the plain message rather than with nothing.
  ASSERT_TRUE(UpdateSettings([&](json& settings) { settings["configs"][aurora] = big; }));
  // Confirms that the direct write went round the size check, so the oversized case is really set
  // up.
  ASSERT_EQ(GetWallpaperConfig(aurora), big);
  // Setting the wallpaper again brings the oversized values into play: a greeting with them would
  // take 70011 + 29 = 70040 bytes, over the limit.
  runner->SendFrame(json{{"type", "set_wallpaper"}, {"value", aurora}}.dump());
  ASSERT_TRUE(runner->ReadFrameContaining("running_wallpaper"));
  // More than one client, so that the fallback is seen to hold for later greetings as well as the
  // first.
  for (int i = 0; i < 3; ++i) {
    auto next = Connect("{\"type\": \"connected\"}");
    Sync(*next);
  }
}

}  // namespace
}  // namespace quor
