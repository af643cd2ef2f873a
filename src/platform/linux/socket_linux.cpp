#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/linux/peer_user_linux.h"
#include "platform/loopback_client.h"
#include "platform/socket.h"

namespace quor::platform {
namespace {

// A frame to a wallpaper that stopped reading must not hold a sender forever.
constexpr timeval kSendTimeout{10, 0};

int PollMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// Both ends of the local server's connections: the server's accepted clients and the
// command line's connection to the running instance.
template <typename Interface>
class SocketConnection : public Interface {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    const int on = 1;
    // Frames are small and interactive (ping, configuration): send them at once.
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~SocketConnection() override { ::close(fd_); }

  IoResult Receive(std::span<char> buffer) override {
    ssize_t received;
    do {
      received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    return {received, received < 0 ? errno : 0};
  }

  IoResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, PollMilliseconds(deadline));
      if (ready > 0) return Receive(buffer);  // readable, closed or failed: recv tells which
      if (ready == 0) return {-1, ETIMEDOUT, true};
      if (errno != EINTR) return {-1, errno, false};
    }
  }

  IoResult Send(std::span<const char> data) override {
    ssize_t sent;
    do {
      sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return {sent, sent < 0 ? errno : 0};
  }

  int ShutdownSend() override { return ::shutdown(fd_, SHUT_WR) == 0 ? 0 : errno; }

  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

 protected:
  int fd() const { return fd_; }

 private:
  int fd_;
};

using Connection = SocketConnection<TcpConnection>;

class ClientConnection final : public SocketConnection<LoopbackConnection> {
 public:
  using SocketConnection::SocketConnection;
  // The server's end as seen from here is what the server's lookup calls the peer: its
  // local end is our peer address, its remote end our local one.
  PeerUser ServerUser() override { return PeerUserFinder().Find(fd()); }
};

// accept(2): errors of the pending connection itself (and network errors already pending on
// it) are to be treated like "try again".
bool ConcernsOnlyThatConnection(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case EPERM:  // refused by a firewall rule
      return true;
    default:
      return false;
  }
}

bool IsShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

class Listener final : public TcpListener {
 public:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~Listener() override { ::close(fd_); }

  AcceptResult Accept() override {
    int fd;
    do {
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && !aborted_.load() && ConcernsOnlyThatConnection(errno));
    if (fd < 0 || aborted_.load()) {
      const int error = fd < 0 ? errno : EINVAL;
      if (fd >= 0) ::close(fd);
      AcceptResult failed;
      failed.error = error;
      failed.outOfResources = !aborted_.load() && IsShortOfResources(error);
      return failed;
    }
    AcceptResult accepted;
    accepted.connection = std::make_unique<Connection>(fd);
    accepted.peer = peers_.Find(fd);
    return accepted;
  }

  void Abort() override {
    aborted_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept() on Linux
  }

  std::uint16_t Port() const override { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> aborted_{false};
  PeerUserFinder peers_;  // opened with the listener, so it works when descriptors run out
};

}  // namespace

ListenResult ListenOnLoopback(std::uint16_t port) {
  ListenResult result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int code = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); code != 0) {
    result.failedStep = "getaddrinfo";
    result.error = code;
    return result;
  }
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    result.failedStep = "socket";
    result.error = errno;
    ::freeaddrinfo(found);
    return result;
  }
  // A restarted host must get its port back while old connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    result.failedStep = "bind";
    result.error = errno;
    result.addressInUse = errno == EADDRINUSE;
    ::freeaddrinfo(found);
    ::close(fd);
    return result;
  }
  ::freeaddrinfo(found);
  if (::listen(fd, SOMAXCONN) != 0) {
    result.failedStep = "listen";
    result.error = errno;
    ::close(fd);
    return result;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  result.listener = std::make_unique<Listener>(fd, ntohs(bound.sin_port));
  return result;
}

bool StartSockets(int& error) {
  error = 0;
  return true;
}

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
  result.connection = std::make_unique<ClientConnection>(fd);
  return result;
}

void StopSockets() {}

void ReleaseFreedMemory() { ::malloc_trim(0); }

void ReturnLargeBlocksToTheSystem() {
  // A fixed threshold (setting one turns glibc's moving one off): blocks of 1 MiB or more are
  // mapped on their own. Video frames do not come through here (decoded into the window's
  // shared picture, FFmpeg's buffers pooled), so no per-frame mapping is added.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace quor::platform
