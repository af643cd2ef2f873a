// The Winsock loopback port: a connection from this process is our own user's, a receive
// with a time limit gives up in time, and Abort wakes a waiting Accept or Receive.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/socket.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

// Each test body runs between StartSockets and StopSockets. Listeners and connections are locals
// of the body, so they are destroyed before TearDown stops the sockets.
class WindowsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    ASSERT_TRUE(StartSockets(error)) << error;
  }
  void TearDown() override { StopSockets(); }

  // Plays the peer with plain Winsock calls. The system completes the handshake for a listening
  // port, so this returns before Accept is called and one thread can play both sides. The caller
  // owns the returned socket and must close it; on failure the socket is already closed and
  // INVALID_SOCKET comes back.
  static SOCKET Connect(std::uint16_t port) {
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::closesocket(client);
      return INVALID_SOCKET;
    }
    return client;
  }
};

TEST_F(WindowsSocketTest, OwnConnectionIsServedAndFramesPass) {
  // Port 0 lets the system pick a free port, which Port() then reports, so tests do not clash over
  // a fixed number.
  auto listening = ListenOnLoopback(0);
  ASSERT_TRUE(listening.listener) << listening.failedStep << " " << listening.error;
  const SOCKET client = Connect(listening.listener->Port());
  ASSERT_NE(client, INVALID_SOCKET);
  auto accepted = listening.listener->Accept();
  ASSERT_TRUE(accepted.connection) << accepted.error;
  EXPECT_EQ(accepted.peer.owner, PeerUser::Owner::Same) << accepted.peer.detail;

  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  char buffer[16];
  const auto received = accepted.connection->Receive(buffer, 5s);
  ASSERT_EQ(received.bytes, 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  const char reply[] = "pong";
  // The array holds five bytes with its terminating null; the explicit length keeps the null off
  // the wire.
  EXPECT_EQ(accepted.connection->Send({reply, 4}).bytes, 4);
  EXPECT_EQ(::recv(client, buffer, sizeof buffer, 0), 4);

  // Nothing more: the limited receive gives up in time.
  const auto quiet = accepted.connection->Receive(buffer, 200ms);
  // A time-out is a negative count with timedOut set, which keeps it apart from the 0 that means
  // the peer closed.
  EXPECT_TRUE(quiet.timedOut);
  EXPECT_LT(quiet.bytes, 0);

  // The peer closes: 0 bytes, and our side ends its sending.
  ::closesocket(client);
  EXPECT_EQ(accepted.connection->Receive(buffer, 5s).bytes, 0);
  EXPECT_EQ(accepted.connection->ShutdownSend(), 0);
}

TEST_F(WindowsSocketTest, AbortWakesAcceptAndReceive) {
  auto listening = ListenOnLoopback(0);
  ASSERT_TRUE(listening.listener);
  auto* listener = listening.listener.get();
  auto waiting = std::async(std::launch::async, [listener] { return listener->Accept(); });
  // Gives the other thread time to be blocked inside Accept, so that Abort has a wait to break.
  std::this_thread::sleep_for(100ms);
  listener->Abort();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().connection);

  auto second = ListenOnLoopback(0);
  ASSERT_TRUE(second.listener);
  const SOCKET client = Connect(second.listener->Port());
  auto accepted = second.listener->Accept();
  ASSERT_TRUE(accepted.connection);
  auto* connection = accepted.connection.get();
  // No time limit is passed, and the client stays open and silent, so Abort is what has to end
  // this receive.
  auto receiving = std::async(std::launch::async, [connection] {
    char buffer[8];
    return connection->Receive(buffer);
  });
  std::this_thread::sleep_for(100ms);
  connection->Abort();
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  EXPECT_LT(receiving.get().bytes, 0);
  ::closesocket(client);
}

TEST_F(WindowsSocketTest, ATakenPortFailsAtBind) {
  auto first = ListenOnLoopback(0);
  ASSERT_TRUE(first.listener);
  // The first listener must still be alive here, since it is what keeps the port taken.
  auto second = ListenOnLoopback(first.listener->Port());
  EXPECT_FALSE(second.listener);
  EXPECT_EQ(second.failedStep, "bind");
  EXPECT_EQ(second.error, WSAEADDRINUSE);
}

}  // namespace
}  // namespace quor::platform
