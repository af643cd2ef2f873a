// The local message server on loopback: "ping" round trips against a minimal echo server,
// and broadcasts of an audio "subscription_data" frame (2,400 integers) to 1, 4 and 16
// clients against plain sends of the same frame to as many sockets. Both sides of each
// pair run over the same loopback in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "net/network_manager.h"
#include "support/frame_client.h"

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

void BM_BroadcastAudio(benchmark::State& state) {
  const std::string message = AudioMessage();
  quor::NetworkManager manager;
  manager.Initialize(nullptr, 0, [](auto&, auto&, auto) {});
  const int clients = static_cast<int>(state.range(0));
  Readers readers(*manager.WaitUntilListening(5s), clients, true);
  while (manager.ClientCount() < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(1ms);
  std::int64_t sent = 0;
  for (auto _ : state) {
    manager.Broadcast(message);
    sent += clients;
  }
  readers.WaitFor(sent);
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
    for (int i = 0; i < clients; ++i) accepted.push_back(::accept(listenFd, nullptr, nullptr));
  });
  Readers readers(port, clients, false);
  acceptor.join();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int fd : accepted) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    sent += clients;
  }
  readers.WaitFor(sent);
  state.SetItemsProcessed(sent);
  for (int fd : accepted) ::close(fd);
  ::close(listenFd);
}
BENCHMARK(BM_RawSendAudio)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
