// A client of the local message server: the command line's connection to the running
// instance.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/loopback_client.h"

namespace quor::platform {
namespace {

// Time left for poll. A passed deadline gives 0, which makes poll check once without waiting; a
// negative number would make it wait forever.
int PollMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// Owns the connected socket and closes it on destruction, so copying is ruled out: two owners
// would close the same descriptor twice.
class ClientConnection final : public TcpConnection {
 public:
  explicit ClientConnection(int fd) : fd_(fd) {}
  ~ClientConnection() override { ::close(fd_); }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  IoResult Receive(std::span<char> buffer) override {
    ssize_t received;
    do {
      // A signal can interrupt the call before data arrives, so it is repeated. A result of 0 is
      // no error: the peer has ended its sending side.
      received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    return {received, received < 0 ? errno : 0};
  }

  IoResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    // Fixed once before the loop, so that repeated signals cannot stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, PollMilliseconds(deadline));
      // Also taken on a hang-up or socket error: recv then returns at once and reports which it
      // was.
      if (ready > 0) return Receive(buffer);
      if (ready == 0) return {-1, ETIMEDOUT, true};
      if (errno != EINTR) return {-1, errno, false};
    }
  }

  IoResult Send(std::span<const char> data) override {
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
      // default end the process. Fewer bytes than asked may be sent, as the returned count shows.
      sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return {sent, sent < 0 ? errno : 0};
  }

  // Ends only the sending direction: the peer reads end of stream, while its answer can still be
  // received.
  int ShutdownSend() override { return ::shutdown(fd_, SHUT_WR) == 0 ? 0 : errno; }
  // The descriptor stays open until the destructor, so its number cannot be reused while a call
  // still holds it.
  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

ConnectResult ConnectToLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  ConnectResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Loopback answers at once; the bound is for a server too busy to accept.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      pollfd entry{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&entry, 1, PollMilliseconds(deadline));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t length = sizeof error;
        // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the reason, such as ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  if (error != 0) {
    ::close(fd);
    result.error = error;
    result.refused = error == ECONNREFUSED;
    return result;
  }
  // Blocking from here on: every wait has its own time limit through poll.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // From here the connection object closes the descriptor.
  result.connection = std::make_unique<ClientConnection>(fd);
  return result;
}

}  // namespace quor::platform
