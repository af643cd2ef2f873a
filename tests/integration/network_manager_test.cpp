// The socket server with real TCP clients on loopback; a recording handler stands in for
// the protocol so framing is seen exactly.
#include "net/network_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/debug_log.h"
#include "support/frame_client.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.Initialize(nullptr, 0, [this](NetworkManager& manager, const NetworkManager::ClientPtr& client,
                                                       std::string_view text) {
      {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text);
      }
      changed_.notify_all();
      if (text == "echo") manager.Send(client, "echoed");
    }));
    const auto port = manager_.WaitUntilListening(5s);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override { manager_.Finalize(); }

  std::unique_ptr<FrameClient> Connect() {
    auto client = std::make_unique<FrameClient>(port_);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->ReadFrame(), NetworkManager::kConnectedText) << "the connected message comes first";
    return client;
  }
  bool WaitForTexts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  bool WaitForClientCount(std::size_t count) {
    for (int i = 0; i < 300; ++i) {
      if (manager_.ClientCount() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  DebugLogCapture log_;
  NetworkManager manager_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST_F(NetworkManagerTest, ConnectedMessageTakesBothForms) {
  Connect();
  manager_.SetConnectedMessage({{"speed", 2}, {"name", "Forêt"}});
  FrameClient second(port_);
  EXPECT_EQ(second.ReadFrame(), R"({"type":"connected","value":{"name":"Forêt","speed":2}})");
  manager_.ResetConnectedMessage();
  FrameClient third(port_);
  EXPECT_EQ(third.ReadFrame(), "{\"type\": \"connected\"}");
}

TEST_F(NetworkManagerTest, FramesAreCutFromTheStreamWhateverTheSegments) {
  auto client = Connect();
  // Two frames in one segment, an empty frame, a payload with a NUL, then a prefix split
  // over two segments.
  client->SendRaw(FrameClient::Frame("first") + FrameClient::Frame("second") + FrameClient::Frame("") +
                  FrameClient::Frame(std::string("ping\0trailing bytes", 19)));
  const std::string split = FrameClient::Frame("after the split");
  client->SendRaw(split.substr(0, 2));
  std::this_thread::sleep_for(100ms);
  client->SendRaw(split.substr(2));
  ASSERT_TRUE(WaitForTexts(5));
  EXPECT_THAT(Texts(), ::testing::ElementsAre("first", "second", "", "ping", "after the split"));

  // A frame larger than one receive is assembled.
  const std::string big(200000, 'b');
  client->SendFrame(big);
  ASSERT_TRUE(WaitForTexts(6));
  EXPECT_EQ(Texts().back(), big);
}

TEST_F(NetworkManagerTest, LargestFrameIsSentAndOneByteMoreIsRefusedWithoutClosing) {
  auto client = Connect();
  client->SendFrame("echo");  // makes sure the server has registered the client
  ASSERT_EQ(client->ReadFrame(), "echoed");

  manager_.Broadcast(std::string(65532, 'x'));
  const auto largest = client->ReadFrame();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65532u);

  log_.Clear();
  manager_.Broadcast(std::string(65533, 'y'));
  EXPECT_TRUE(log_.Contains("Message too big to be sent. size: 65533, max_size: 65532\n"));
  EXPECT_FALSE(client->ReadFrame(300ms)) << "nothing was sent";
  client->SendFrame("echo");
  EXPECT_EQ(client->ReadFrame(), "echoed") << "still connected";
}

TEST_F(NetworkManagerTest, BadLengthsCloseOnlyThatClient) {
  auto bystander = Connect();
  struct Case {
    std::int32_t length;
    const char* line;
  };
  for (const Case& c : {Case{-1, "Invalid frame length -1, closing client.\n"},
                        Case{16 * 1024 * 1024 + 1, "Frame too big, closing client. size: 16777217, max_size: 16777216\n"}}) {
    auto offender = Connect();
    offender->SendRaw(FrameClient::Prefix(c.length));
    EXPECT_TRUE(offender->WaitForClose()) << c.line;
    EXPECT_TRUE(log_.Contains(c.line));
  }
  bystander->SendFrame("echo");
  EXPECT_EQ(bystander->ReadFrame(), "echoed");
  EXPECT_TRUE(WaitForClientCount(1));
}

TEST_F(NetworkManagerTest, ClientClosingItsSideIsRemoved) {
  auto leaving = Connect();
  auto staying = Connect();
  ASSERT_TRUE(WaitForClientCount(2));
  leaving->Close();
  ASSERT_TRUE(WaitForClientCount(1));
  EXPECT_TRUE(log_.Contains("Closing client thread.\n"));
  EXPECT_TRUE(log_.Contains("Removing client_socket\n"));

  manager_.Broadcast("to whoever is left");
  EXPECT_EQ(staying->ReadFrame(), "to whoever is left");
}

TEST_F(NetworkManagerTest, FinalizeClosesEveryConnectionAndTheListener) {
  auto client = Connect();
  ASSERT_TRUE(WaitForClientCount(1));
  manager_.Finalize();
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_EQ(manager_.ClientCount(), 0u);
  EXPECT_TRUE(log_.Contains("NetworkManager::Finalize: 1 sockets, 1 threads.\n"));
  FrameClient late(port_);
  EXPECT_FALSE(late.connected() && late.ReadFrame(300ms));
}

TEST(NetworkManagerAloneTest, BroadcastWithoutClientsAndATakenPort) {
  DebugLogCapture log;
  NetworkManager first;
  first.Broadcast("nobody");
  EXPECT_TRUE(log.Contains("NetworkManager::Broadcast 0 clients. Message: \"nobody\"\n"));

  ASSERT_TRUE(first.Initialize(nullptr, 0, [](auto&, auto&, auto) {}));
  const auto port = first.WaitUntilListening(5s);
  ASSERT_TRUE(port);
  NetworkManager second;
  ASSERT_TRUE(second.Initialize(nullptr, *port, [](auto&, auto&, auto) {}));
  EXPECT_FALSE(second.WaitUntilListening(5s));
  EXPECT_TRUE(log.Contains("bind failed with error: 98\n"));  // EADDRINUSE
}

}  // namespace
}  // namespace quor
