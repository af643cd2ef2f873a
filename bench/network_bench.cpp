// The local message server on loopback: "ping" round trips against a minimal echo server,
// and broadcasts of an audio "subscription_data" frame (2,400 integers) to 1, 4 and 16
// clients against plain sends of the same frame to as many sockets, each counted until the
// readers have the frames. Both sides of each pair run over the same loopback in the same
// run. Then fairness: 50 subscribers that never read beside one that does and a client
// asking for the wallpaper, against the real protocol and hub.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "net/network_manager.h"
#include "support/frame_client.h"
#include "support/temp_dir.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace {

using namespace std::chrono_literals;
using quor::test::FrameClient;

std::string AudioMessage() {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < 2400; ++i) data.push_back((i * 37) % 1000);
  return nlohmann::json{{"type", "subscription_data"}, {"value", {{"subscriber", "bench"}, {"audio", data}}}}.dump();
}

int ListenAny(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 64);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool ReadExactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The reference server: reads one frame, writes it back, nothing else.
class EchoServer {
 public:
  EchoServer() {
    listenFd_ = ListenAny(port_);
    thread_ = std::jthread([this] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char buffer[65536];
      while (true) {
        if (!ReadExactly(fd, buffer, 4)) break;
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(buffer[i]);
        if (!ReadExactly(fd, buffer + 4, length)) break;
        ::send(fd, buffer, 4 + length, MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listenFd_;
  std::uint16_t port_;
  std::jthread thread_;
};

// Clients that drain everything sent to them and count frames.
class Readers {
 public:
  Readers(std::uint16_t port, int count, bool expectConnected) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<FrameClient>(port));
      if (expectConnected) clients_.back()->ReadFrame();
    }
    for (auto& client : clients_) {
      threads_.emplace_back([this, raw = client.get()](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (raw->ReadFrame(200ms)) ++received_;
        }
      });
    }
  }
  ~Readers() {
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();
  }
  void WaitFor(std::int64_t frames) {
    while (received_.load() < frames) std::this_thread::sleep_for(1ms);
  }

 private:
  std::vector<std::unique_ptr<FrameClient>> clients_;
  std::vector<std::jthread> threads_;
  std::atomic<std::int64_t> received_{0};
};

void BM_PingRoundTrip(benchmark::State& state) {
  quor::NetworkManager manager;
  manager.Initialize(nullptr, 0);
  FrameClient client(*manager.WaitUntilListening(5s));
  client.ReadFrame();
  for (auto _ : state) {
    client.SendFrame(R"({"type":"ping"})");
    benchmark::DoNotOptimize(client.ReadFrame());
  }
  client.Close();
  manager.Finalize();
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_EchoRoundTrip(benchmark::State& state) {
  EchoServer server;
  FrameClient client(server.port());
  for (auto _ : state) {
    client.SendFrame(R"({"type":"ping"})");
    benchmark::DoNotOptimize(client.ReadFrame());
  }
}
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond);

// Frames per client in one iteration: sends are queued, so an iteration ends only when the
// readers have them all.
constexpr int kBatch = 32;

void BM_BroadcastAudio(benchmark::State& state) {
  const std::string message = AudioMessage();
  quor::NetworkManager manager;
  manager.Initialize(nullptr, 0, [](auto&, auto&, auto) {});
  const int clients = static_cast<int>(state.range(0));
  Readers readers(*manager.WaitUntilListening(5s), clients, true);
  while (manager.ClientCount() < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(1ms);
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) manager.Broadcast(message);
    sent += std::int64_t{clients} * kBatch;
    readers.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(message.size() + 4));
  manager.Finalize();
}
BENCHMARK(BM_BroadcastAudio)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawSendAudio(benchmark::State& state) {
  const std::string frame = FrameClient::Frame(AudioMessage());
  std::uint16_t port = 0;
  const int listenFd = ListenAny(port);
  const int clients = static_cast<int>(state.range(0));
  std::vector<int> accepted;
  // The readers connect while the acceptor waits for them, then drain.
  std::jthread acceptor([&] {
    for (int i = 0; i < clients; ++i) {
      accepted.push_back(::accept(listenFd, nullptr, nullptr));
      const int on = 1;  // as the server does
      ::setsockopt(accepted.back(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  });
  Readers readers(port, clients, false);
  acceptor.join();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      for (int fd : accepted) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    sent += std::int64_t{clients} * kBatch;
    readers.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
  for (int fd : accepted) ::close(fd);
  ::close(listenFd);
}
BENCHMARK(BM_RawSendAudio)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 50 subscribers to audio that never read (small receive buffers, so they fill at once),
// one subscriber that reads everything, and a client asking "get_wallpaper" every 250 ms,
// all through the real message handler and hub for 6 seconds. Reported as ratios:
//   round_gap_ratio   the longest wait for the reading subscriber's next round over the
//                     period (100 ms): 1 is a round every period, whoever else is stuck;
//   steady_gap_ratio  the same after the first two seconds, by when the deaf clients have
//                     filled what the system and their queues hold and have been dropped;
//   answered_ratio    "get_wallpaper" requests answered within one second, over those sent;
//   answer_gap_ratio  the slowest answer over the period.
void BM_FairnessWithDeafSubscribers(benchmark::State& state) {
  quor::test::TempDir home;
  quor::test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  quor::test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  quor::NetworkManager manager;
  quor::SubscriptionHub hub([&manager](const std::string& text) { manager.Broadcast(text); },
                            [](std::string_view) -> std::shared_ptr<quor::IProvider> {
                              struct Audio final : quor::IProvider {
                                std::chrono::milliseconds GetInterval() override { return 100ms; }
                                nlohmann::json GetData() override { return nlohmann::json::parse(AudioMessage())["value"]["audio"]; }
                              };
                              return std::make_shared<Audio>();
                            });
  quor::Wallpaper wallpaper;
  wallpaper.Initialize({.subscriptions = &hub, .network = &manager});
  manager.Initialize(&wallpaper, 0);
  const std::uint16_t port = *manager.WaitUntilListening(5s);
  const auto subscribe = [](const std::string& name) {
    return FrameClient::Frame(R"({"type":"subscriptions","value":{"subscriber":")" + name +
                              R"(","subscriptions":["audio"]}})");
  };

  for (auto _ : state) {
    std::vector<int> deaf;
    for (int i = 0; i < 50; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      const std::string frame = subscribe("deaf-" + std::to_string(i));
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      deaf.push_back(fd);
    }
    FrameClient reader(port);
    reader.SendRaw(subscribe("reader"));
    FrameClient asking(port);

    using Clock = std::chrono::steady_clock;
    // Until the deaf clients have filled their sockets and queues and been dropped.
    constexpr auto kSettling = 2s;
    const auto start = Clock::now();
    const auto end = start + 6s;
    std::atomic<std::int64_t> longestGapUs{0}, longestSteadyGapUs{0};
    std::jthread reading([&] {
      auto last = Clock::now();
      while (Clock::now() < end) {
        const auto frame = reader.ReadFrameContaining(R"("subscriber":"reader")", 1s);
        const auto now = Clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        longestGapUs = std::max<std::int64_t>(longestGapUs.load(), gap);
        if (last - start > kSettling) longestSteadyGapUs = std::max<std::int64_t>(longestSteadyGapUs.load(), gap);
        if (frame) last = now;
      }
    });
    int asked = 0, answered = 0;
    std::int64_t slowestUs = 0;
    while (Clock::now() < end) {
      const auto sent = Clock::now();
      asking.SendFrame(R"({"type":"get_wallpaper"})");
      ++asked;
      if (asking.ReadFrameContaining("running_wallpaper", 1s)) {
        ++answered;
        slowestUs = std::max<std::int64_t>(
            slowestUs, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
      } else {
        slowestUs = std::max<std::int64_t>(slowestUs, 1'000'000);
      }
      // It reads everything broadcast meanwhile, as a runner does.
      for (auto left = sent + 250ms - Clock::now(); left > 0ms; left = sent + 250ms - Clock::now()) {
        asking.ReadFrame(std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
      }
    }
    reading.join();
    state.counters["round_gap_ratio"] = static_cast<double>(longestGapUs.load()) / 100'000.0;
    state.counters["steady_gap_ratio"] = static_cast<double>(longestSteadyGapUs.load()) / 100'000.0;
    state.counters["answered_ratio"] = static_cast<double>(answered) / asked;
    state.counters["answer_gap_ratio"] = static_cast<double>(slowestUs) / 100'000.0;
    state.counters["clients_left"] = static_cast<double>(manager.ClientCount());
    for (int fd : deaf) ::close(fd);
  }
  manager.Finalize();
  hub.Reset();
}
BENCHMARK(BM_FairnessWithDeafSubscribers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
