// A client of the local message server on Winsock: the command line's connection to the
// running instance. The caller has started the socket library (StartSockets).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/loopback_client.h"

namespace quor::platform {
namespace {

// A deadline already passed gives 0, so the poll checks once and returns; a negative value would
// make WSAPoll wait without end.
int WaitMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// Owns the socket from construction on: the destructor closes it, and copying is deleted so that
// it is closed only once.
class ClientConnection final : public TcpConnection {
 public:
  explicit ClientConnection(SOCKET socket) : socket_(socket) {}
  ~ClientConnection() override { ::closesocket(socket_); }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  IoResult Receive(std::span<char> buffer) override {
    const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
    const int received = ::recv(socket_, buffer.data(), length, 0);
    return {received, received == SOCKET_ERROR ? ::WSAGetLastError() : 0};
  }

  IoResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    WSAPOLLFD entry{socket_, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&entry, 1, WaitMilliseconds(deadline));
    // Ready also covers a hang-up or an error, which the plain Receive then reports as 0 bytes or
    // an error code.
    if (ready > 0) return Receive(buffer);
    if (ready == 0) return {-1, WSAETIMEDOUT, true};
    return {-1, ::WSAGetLastError(), false};
  }

  IoResult Send(std::span<const char> data) override {
    // The count sent can be smaller than the data, so the caller has to send the rest itself.
    const int length = static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX));
    const int sent = ::send(socket_, data.data(), length, 0);
    return {sent, sent == SOCKET_ERROR ? ::WSAGetLastError() : 0};
  }

  int ShutdownSend() override { return ::shutdown(socket_, SD_SEND) == 0 ? 0 : ::WSAGetLastError(); }
  // Ends both directions but keeps the handle open until the destructor, so a Receive waiting on
  // another thread wakes without its socket being closed under it.
  void Abort() override { ::shutdown(socket_, SD_BOTH); }

 private:
  SOCKET socket_;
};

}  // namespace

ConnectResult ConnectToLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  ConnectResult result;
  // Child processes do not inherit the handle; a copy held by one would keep the connection open
  // after this side closes it.
  const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    result.error = ::WSAGetLastError();
    return result;
  }
  // Non-blocking while connecting: a refused loopback connection is retried for seconds
  // by a blocking connect on Windows.
  u_long nonBlocking = 1;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int error = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    // On a non-blocking socket this means the connect is under way, so the timeout starts to count
    // here.
    if (error == WSAEWOULDBLOCK) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      WSAPOLLFD entry{socket, POLLWRNORM, 0};
      const int ready = ::WSAPoll(&entry, 1, WaitMilliseconds(deadline));
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready < 0) {
        error = ::WSAGetLastError();
      } else {
        int length = sizeof error;
        // Being ready does not mean being connected. SO_ERROR holds the outcome and overwrites
        // WSAEWOULDBLOCK in `error`: 0 when connected, otherwise the reason it failed.
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
          error = ::WSAGetLastError();
        }
      }
    }
  }
  // No ClientConnection owns the socket yet, so every failure after its creation must close it
  // here.
  if (error != 0) {
    ::closesocket(socket);
    result.error = error;
    result.refused = error == WSAECONNREFUSED;
    return result;
  }
  // Back to blocking: the Receive without a timeout relies on recv waiting for data instead of
  // failing with WSAEWOULDBLOCK.
  u_long blocking = 0;
  ::ioctlsocket(socket, FIONBIO, &blocking);
  const BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  result.connection = std::make_unique<ClientConnection>(socket);
  return result;
}

}  // namespace quor::platform
