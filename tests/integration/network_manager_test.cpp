// The socket server with real TCP clients on loopback; a recording handler stands in for
// the protocol so framing is seen exactly.
#include "net/network_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "common/debug_log.h"
#include "platform/descriptors.h"
#include "support/eventually.h"
#include "support/frame_client.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { manager_->Finalize(); }

  // A fresh server with these limits in place of the running one.
  void Start(const NetworkManager::Limits& limits = {}) {
    if (manager_) manager_->Finalize();
    manager_ = std::make_unique<NetworkManager>();
    manager_->SetLimits(limits);
    ASSERT_TRUE(manager_->Initialize(nullptr, 0, [this](NetworkManager& manager, const NetworkManager::ClientPtr& client,
                                                        std::string_view text) {
      {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text);
      }
      changed_.notify_all();
      if (text == "echo") manager.Send(client, "echoed");
    }));
    const auto port = manager_->WaitUntilListening(5s);
    ASSERT_TRUE(port);
    port_ = *port;
  }

  std::unique_ptr<FrameClient> Connect() {
    auto client = std::make_unique<FrameClient>(port_);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->ReadFrame(), NetworkManager::kConnectedText) << "the connected message comes first";
    return client;
  }
  static void ExpectEcho(FrameClient& client) {
    client.SendFrame("echo");
    EXPECT_EQ(client.ReadFrame(), "echoed");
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
    return test::Eventually([&] { return manager_->ClientCount() == count; }, 3s);
  }

  DebugLogCapture log_;
  std::unique_ptr<NetworkManager> manager_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST_F(NetworkManagerTest, ConnectedMessageTakesBothForms) {
  Connect();
  manager_->SetConnectedMessage({{"speed", 2}, {"name", "Forêt"}});
  FrameClient second(port_);
  EXPECT_EQ(second.ReadFrame(), R"({"type":"connected","value":{"name":"Forêt","speed":2}})");
  manager_->ResetConnectedMessage();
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

  manager_->Broadcast(std::string(65532, 'x'));
  const auto largest = client->ReadFrame();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65532u);

  log_.Clear();
  manager_->Broadcast(std::string(65533, 'y'));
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
  // Logged once what was queued for it has gone out, just after it left the list.
  EXPECT_TRUE(test::Eventually([&] { return log_.Contains("Closing client thread.\n"); }, 3s));
  EXPECT_TRUE(log_.Contains("Removing client_socket\n"));

  manager_->Broadcast("to whoever is left");
  EXPECT_EQ(staying->ReadFrame(), "to whoever is left");
}

TEST_F(NetworkManagerTest, FinalizeClosesEveryConnectionAndTheListener) {
  auto client = Connect();
  ASSERT_TRUE(WaitForClientCount(1));
  manager_->Finalize();
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_EQ(manager_->ClientCount(), 0u);
  EXPECT_TRUE(log_.Contains("NetworkManager::Finalize: 1 sockets, 1 threads.\n"));
  EXPECT_FALSE(log_.Contains("accept failed")) << "the listener closed on purpose reported as a failure";
  FrameClient late(port_);
  EXPECT_FALSE(late.connected() && late.ReadFrame(300ms));
}

// Descriptors this process has open now.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Sets this process's soft descriptor limit for a while.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { Restore(); }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(NetworkManagerTest, ConnectedComesFirstEvenWhileBroadcastsGoOut) {
  std::jthread broadcaster([this](std::stop_token stop) {
    while (!stop.stop_requested()) manager_->Broadcast("noise");
  });
  for (int i = 0; i < 30; ++i) {
    FrameClient client(port_);
    ASSERT_EQ(client.ReadFrame(), NetworkManager::kConnectedText) << "client " << i;
  }
}

TEST_F(NetworkManagerTest, ConnectedValuesTooBigForAFrameFallBackToThePlainGreeting) {
  const std::size_t baseline = OpenDescriptors();
  manager_->SetConnectedMessage({{"blob", std::string(70000, 'v')}});
  EXPECT_TRUE(log_.Contains("Connected message too big to be sent. size: 70040, max_size: 65532; new clients get "
                            "the plain one\n"));
  for (int i = 0; i < 20; ++i) {
    auto client = Connect();  // the plain greeting
    ExpectEcho(*client);
  }
  // Every one of them went away again, and took its descriptor along.
  EXPECT_TRUE(WaitForClientCount(0));
  EXPECT_TRUE(test::Eventually([&] { return OpenDescriptors() <= baseline; }, 3s))
      << OpenDescriptors() << " descriptors open, " << baseline << " before";
}

TEST_F(NetworkManagerTest, ServingGoesOnWhenDescriptorsRunOut) {
  // Room for a few accepted connections only: the rest wait in the backlog while accept
  // fails for want of descriptors.
  std::vector<std::unique_ptr<FrameClient>> clients;
  {
    ScopedDescriptorLimit limit(OpenDescriptors() + 16);
    for (int i = 0; i < 12; ++i) {
      // This process holds both ends: once the server has taken the last descriptors, a
      // client of ours may get none either, and then it never connected.
      auto client = std::make_unique<FrameClient>(port_);
      if (client->connected()) clients.push_back(std::move(client));
    }
    ASSERT_TRUE(test::Eventually([&] { return log_.Contains("accept failed with error: 24\n"); }, 5s));
  }
  // Descriptors are back: every waiting client is served, and later ones too.
  ASSERT_GE(clients.size(), 2u);
  for (auto& client : clients) EXPECT_EQ(client->ReadFrame(5s), NetworkManager::kConnectedText);
  auto late = Connect();
  ExpectEcho(*late);
  EXPECT_TRUE(log_.Contains("Accepting connections again\n"));
}

TEST_F(NetworkManagerTest, ClientsBeyondTheLimitAreRefusedAndLoggedOnce) {
  Start({.maxClients = 2});
  auto first = Connect();
  auto second = Connect();
  // Both have spoken, so neither makes room for a newcomer.
  ExpectEcho(*first);
  ExpectEcho(*second);
  for (int i = 0; i < 3; ++i) {
    FrameClient refused(port_);
    EXPECT_TRUE(refused.WaitForClose()) << "closed at once";
  }
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Too many clients (2), refusing new connections.\n"), 1);

  // A place that frees up is taken again.
  second->Close();
  ASSERT_TRUE(WaitForClientCount(1));
  ASSERT_TRUE(test::Eventually([&] {
    FrameClient next(port_);
    return next.ReadFrame(500ms) == NetworkManager::kConnectedText;
  }));
  ExpectEcho(*first);
}

TEST_F(NetworkManagerTest, SilentConnectionsMakeRoomLongestSilentFirst) {
  Start({.maxClients = 3});
  auto speaking = Connect();
  ExpectEcho(*speaking);
  auto silentFirst = Connect();
  auto silentSecond = Connect();
  ASSERT_TRUE(WaitForClientCount(3));

  // Every place is taken: the user's own runner still gets in, at the cost of the
  // connection silent longest, then of the next.
  auto runner = Connect();
  ExpectEcho(*runner);
  EXPECT_TRUE(silentFirst->WaitForClose());
  auto tool = Connect();
  ExpectEcho(*tool);
  EXPECT_TRUE(silentSecond->WaitForClose());
  ExpectEcho(*speaking);
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Too many clients (3), closing those that never sent a message, longest silent first.\n"),
            1);

  // Only connections that have spoken are left: a newcomer is refused, and nobody is closed.
  FrameClient refused(port_);
  EXPECT_TRUE(refused.WaitForClose());
  EXPECT_TRUE(log_.Contains("Too many clients (3), refusing new connections.\n"));
  for (auto* client : {speaking.get(), runner.get(), tool.get()}) ExpectEcho(*client);
}

TEST_F(NetworkManagerTest, EveryClientThatReadItsGreetingGetsTheNextBroadcast) {
  // Clients greeted while the client list is in heavy demand (as on a busy machine, or
  // while many wallpapers start): a client that has read "connected" must hear whatever is
  // broadcast after that, however the server's threads were scheduled.
  std::vector<std::jthread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([this](std::stop_token stop) {
      while (!stop.stop_requested()) manager_->ClientCount();
    });
  }
  int missed = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<FrameClient>> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<FrameClient>(port_));
    for (auto& client : clients) ASSERT_EQ(client->ReadFrame(5s), NetworkManager::kConnectedText);
    const std::string text = "after the greeting " + std::to_string(round);
    manager_->Broadcast(text);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (auto& client : clients) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      missed += client->ReadFrame(std::max(left, 10ms)) == text ? 0 : 1;
    }
    clients.clear();
    ASSERT_TRUE(WaitForClientCount(0));
  }
  EXPECT_EQ(missed, 0) << "of 400 greeted clients";
}

TEST_F(NetworkManagerTest, LargeUnfinishedFramesShareOneBudget) {
  Start({.unfinishedFrameBytes = 1024 * 1024});
  const std::string large(600 * 1024, 'l');
  const std::string frame = FrameClient::Frame(large);
  auto first = Connect();
  first->SendRaw(frame.substr(0, 200 * 1024));
  ASSERT_TRUE(test::Eventually([&] { return manager_->UnfinishedFrameBytes() == frame.size(); }, 3s));

  // Two of them would hold more than all clients may: the second is closed.
  auto second = Connect();
  second->SendRaw(frame.substr(0, 200 * 1024));
  EXPECT_TRUE(second->WaitForClose());
  EXPECT_TRUE(log_.Contains("Frame of 614404 bytes would take unfinished frames over 1048576 bytes, closing client.\n"));
  // Frames no larger than one receive need none of it.
  auto small = Connect();
  small->SendFrame(std::string(60000, 's'));
  ExpectEcho(*small);

  // The first one's frame is handled, and what it held is free again for the next.
  first->SendRaw(frame.substr(200 * 1024));
  ExpectEcho(*first);
  EXPECT_TRUE(test::Eventually([&] { return manager_->UnfinishedFrameBytes() == 0; }, 3s));
  const auto texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), large), 1);
  auto third = Connect();
  third->SendFrame(large);
  ExpectEcho(*third);
  // A client that leaves mid-frame gives its share back too.
  third->SendRaw(frame.substr(0, 200 * 1024));
  ASSERT_TRUE(test::Eventually([&] { return manager_->UnfinishedFrameBytes() == frame.size(); }, 3s));
  third->Close();
  EXPECT_TRUE(test::Eventually([&] { return manager_->UnfinishedFrameBytes() == 0; }, 3s));
}

TEST_F(NetworkManagerTest, AnUnfinishedFrameClosesItsClientAfterTheDeadline) {
  Start({.frameDeadline = 300ms});
  auto idle = Connect();
  auto slow = Connect();
  auto stalled = Connect();
  stalled->SendRaw(FrameClient::Prefix(5).substr(0, 2));
  const std::string frame = FrameClient::Frame("in two parts");
  slow->SendRaw(frame.substr(0, 6));
  std::this_thread::sleep_for(100ms);
  slow->SendRaw(frame.substr(6));

  EXPECT_TRUE(stalled->WaitForClose());
  EXPECT_TRUE(log_.Contains("Incomplete frame for 300 ms, closing client.\n"));
  ASSERT_TRUE(WaitForTexts(1));
  EXPECT_THAT(Texts(), ::testing::ElementsAre("in two parts")) << "a frame finished in time is handled";
  std::this_thread::sleep_for(400ms);
  ExpectEcho(*idle);  // a client that sends nothing owes nothing
  ExpectEcho(*slow);
}

TEST_F(NetworkManagerTest, AClientThatStopsReadingIsDroppedAndHoldsUpNobody) {
  Start({.sendQueueBytes = 256 * 1024});
  auto reader = Connect();
  auto deaf = Connect();
  ASSERT_TRUE(WaitForClientCount(2));
  constexpr int kFrames = 300;  // 19 MiB: far more than the deaf client's socket holds
  std::atomic<int> received{0};
  std::jthread draining([&] {
    for (int i = 0; i < kFrames && reader->ReadFrame(10s); ++i) ++received;
  });
  const std::string frame(64000, 'f');
  for (int i = 0; i < kFrames; ++i) {
    // At the reader's pace, so only the deaf client falls behind.
    ASSERT_TRUE(test::Eventually([&] { return received.load() >= i - 2; }, 10s));
    manager_->Broadcast(frame);
  }

  draining.join();
  EXPECT_EQ(received.load(), kFrames) << "the reading client got every frame";
  EXPECT_TRUE(log_.Contains("Client is not reading: over 262144 bytes waiting, dropping it.\n"));
  EXPECT_TRUE(deaf->WaitForClose(10s));
  ExpectEcho(*reader);
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  ScopedDescriptorLimit lowered(std::min<rlim_t>(before.rlim_max, 256));
  EXPECT_EQ(platform::RaiseDescriptorLimit(), before.rlim_max);
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

TEST(NetworkManagerAloneTest, BroadcastWithoutClients) {
  DebugLogCapture log;
  NetworkManager alone;
  alone.Broadcast("nobody");
  EXPECT_TRUE(log.Contains("NetworkManager::Broadcast 0 clients. Message: \"nobody\"\n"));
}

TEST(NetworkManagerAloneTest, ATakenPortIsTriedAgainUntilItIsFree) {
  DebugLogCapture log;
  auto holder = std::make_unique<NetworkManager>();
  ASSERT_TRUE(holder->Initialize(nullptr, 0, [](auto&, auto&, auto) {}));
  const auto port = holder->WaitUntilListening(5s);
  ASSERT_TRUE(port);

  NetworkManager late;
  late.SetLimits({.listenRetry = 10ms, .longestListenRetry = 40ms});
  std::mutex mutex;
  std::vector<std::string> told;
  late.SetPortTakenHandler([&](const std::string& text) {
    std::lock_guard lock(mutex);
    told.push_back(text);
  });
  ASSERT_TRUE(late.Initialize(nullptr, *port, [](auto&, auto&, auto) {}));
  ASSERT_TRUE(test::Eventually([&] { return log.Contains("bind failed with error: 98\n"); }, 3s));  // EADDRINUSE
  EXPECT_FALSE(late.WaitUntilListening(300ms)) << "the port is still taken";

  // Free again: the late server listens, having logged the failure and told the user once.
  holder.reset();
  EXPECT_EQ(late.WaitUntilListening(5s), port);
  FrameClient client(*port);
  EXPECT_EQ(client.ReadFrame(), NetworkManager::kConnectedText);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bind failed with error: 98\n"), 1);
  std::lock_guard lock(mutex);
  EXPECT_THAT(told, ::testing::ElementsAre(NetworkManager::PortTakenText(*port)));
}

TEST(NetworkManagerAloneTest, FinalizeStopsTryingForATakenPort) {
  NetworkManager holder;
  ASSERT_TRUE(holder.Initialize(nullptr, 0, [](auto&, auto&, auto) {}));
  const auto port = holder.WaitUntilListening(5s);
  ASSERT_TRUE(port);
  NetworkManager late;  // the default waits: a stop must not sit them out
  ASSERT_TRUE(late.Initialize(nullptr, *port, [](auto&, auto&, auto) {}));
  auto finalized = std::async(std::launch::async, [&] { late.Finalize(); });
  EXPECT_EQ(finalized.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late.WaitUntilListening(0ms));
}

}  // namespace
}  // namespace quor
