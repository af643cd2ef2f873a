#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace quor::platform {
namespace {

// A frame to a wallpaper that stopped reading must not hold a sender forever.
constexpr timeval kSendTimeout{10, 0};

class Connection final : public TcpConnection {
 public:
  explicit Connection(int fd) : fd_(fd) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    const int on = 1;
    // Frames are small and interactive (ping, configuration): send them at once.
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() override { ::close(fd_); }

  IoResult Receive(std::span<char> buffer) override {
    ssize_t received;
    do {
      received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    return {received, received < 0 ? errno : 0};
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

 private:
  int fd_;
};

class Listener final : public TcpListener {
 public:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~Listener() override { ::close(fd_); }

  std::unique_ptr<TcpConnection> Accept(int& error) override {
    int fd;
    do {
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0 || aborted_.load()) {
      error = fd < 0 ? errno : EINVAL;
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    return std::make_unique<Connection>(fd);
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

void StopSockets() {}

}  // namespace quor::platform
