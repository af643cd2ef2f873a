/*
 * Keeps one non-blocking TCP connection to the local host and cuts its byte stream into frames.
 * Tick opens a socket when an attempt is due, OnEvents finishes the connect or moves bytes, and
 * complete frames go to onFrame_. Nothing is sent or handed on until HostIsOurs has found that the
 * listener runs as our own user. fd_ is the main state, with -1 for no connection; a handler may
 * call Send, which can drop the connection in the middle of a read, so the loops test fd_ again.
 */
#include "host_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr std::size_t kLargestPayload = 65532;
// The host's audio data is a few kilobytes; a frame this large is not from a host.
constexpr std::int64_t kLargestIncoming = 16 << 20;

// Little-endian: bytes 05 01 00 00 give 261. A set top bit comes out negative, which the callers
// test for. Four bytes must be there at offset.
std::int32_t LengthAt(const std::string& buffer, std::size_t offset) {
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(buffer[offset + i]);
  return static_cast<std::int32_t>(length);
}

}  // namespace

HostLink::HostLink(std::uint16_t port, FrameHandler onFrame, ConnectHandler onConnect)
    : port_(port), onFrame_(std::move(onFrame)), onConnect_(std::move(onConnect)) {}

HostLink::~HostLink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HostLink::Frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame.append(payload);
  return frame;
}

// Also max while a connect is pending: its end arrives as a poll event, so no time-out is needed.
HostLink::Clock::time_point HostLink::NextAttempt() const {
  return fd_ >= 0 ? Clock::time_point::max() : nextAttempt_;
}

void HostLink::Tick(Clock::time_point now) {
  if (fd_ >= 0 || now < nextAttempt_) return;
  // Set before trying, so each way of failing below waits the full 500 ms, a failed socket()
  // included.
  nextAttempt_ = now + kRetry;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    Established();
    return;
  }
  // Not a failure: the connect goes on in the background, and OnEvents learns how it ended.
  if (errno == EINPROGRESS) {
    connecting_ = true;
    return;
  }
  NoHost();
}

void HostLink::NoHost() {
  ::close(fd_);
  fd_ = -1;
  // Said once per wait and not at each retry; Established resets the flag.
  if (!announcedWait_) {
    fmt::print(stderr, "lw-runner: waiting for the host on 127.0.0.1:{}\n", port_);
    announcedWait_ = true;
  }
}

void HostLink::Established() {
  connecting_ = false;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  in_.clear();
  out_.clear();
  announcedWait_ = false;
  // The new peer may be a different program, so its user is looked up again. Until then
  // Connected() is false, and a Send made from onConnect_ returns false.
  verified_ = false;
  if (onConnect_) onConnect_();
}

bool HostLink::HostIsOurs() {
  if (verified_) return true;
  // Asked once the listener has written: it has accepted the connection, so a process holds
  // its end and the system can name that process's user.
  const quor::platform::PeerUser host = users_.Find(fd_);
  if (host.owner == quor::platform::PeerUser::Owner::Same) {
    verified_ = true;
    announcedStranger_ = false;
    fmt::print(stderr, "lw-runner: connected to the host\n");
    return true;
  }
  // With a retry every 500 ms this would flood the log, so it is printed once and armed again when
  // a host of our own is found.
  if (!announcedStranger_) {
    if (host.owner == quor::platform::PeerUser::Owner::Other) {
      fmt::print(stderr, "lw-runner: 127.0.0.1:{} is served by a program of another user ({}), not by our host; "
                 "nothing is sent to it, trying again\n", port_, host.detail);
    } else {
      fmt::print(stderr, "lw-runner: couldn't tell whose program serves 127.0.0.1:{} ({}); nothing is sent to it, "
                 "trying again\n", port_, host.detail);
    }
    announcedStranger_ = true;
  }
  return false;
}

pollfd HostLink::PollEntry() const {
  pollfd entry{fd_, 0, 0};
  if (fd_ < 0) return entry;
  if (connecting_) {
    entry.events = POLLOUT;
  } else {
    // POLLOUT only while bytes are queued: an idle socket is writable nearly all the time and
    // would keep waking the loop.
    entry.events = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
  }
  return entry;
}

void HostLink::OnEvents(short revents, Clock::time_point now) {
  if (fd_ < 0 || revents == 0) return;
  if (connecting_) {
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the result of the finished connect: 0 when it succeeded, ECONNREFUSED for
    // instance when nobody listens.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      connecting_ = false;
      NoHost();
      return;
    }
    Established();
    return;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable(now);
  // ReadAvailable may have dropped the connection, so fd_ is tested again.
  if (fd_ >= 0 && (revents & POLLOUT)) Flush(now);
}

bool HostLink::Send(std::string_view payload) {
  if (!Connected() || payload.size() > kLargestPayload) return false;
  out_ += Frame(payload);
  // Tries at once instead of waiting for the next poll. The true below means the frame was queued,
  // not that it arrived.
  Flush(Clock::now());
  return true;
}

void HostLink::Flush(Clock::time_point now) {
  while (fd_ >= 0 && !out_.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default.
    const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      out_.erase(0, static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the rest goes when the socket can take it
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      Drop(now, "send failed");
    }
  }
}

void HostLink::ReadAvailable(Clock::time_point now) {
  char chunk[65536];
  for (;;) {
    const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received > 0) {
      in_.append(chunk, static_cast<std::size_t>(received));
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // 0: the host closed; below 0: the connection broke. Handle what arrived first.
    if (!in_.empty() && !HostIsOurs()) {
      Drop(now, nullptr);
      return;
    }
    // Moved out first: a handler that calls Send can cause a Drop, which clears in_ while the
    // views below still point into these bytes.
    std::string rest = std::move(in_);
    in_.clear();
    std::size_t offset = 0;
    while (rest.size() - offset >= 4) {
      const std::int32_t length = LengthAt(rest, offset);
      // An incomplete last frame is discarded, since nothing more can arrive to finish it.
      if (length < 0 || rest.size() - offset - 4 < static_cast<std::size_t>(length)) break;
      const std::string_view payload(rest.data() + offset + 4, static_cast<std::size_t>(length));
      offset += 4 + static_cast<std::size_t>(length);
      onFrame_(payload.substr(0, payload.find('\0')));
    }
    Drop(now, received == 0 ? "the host closed the connection" : "the connection broke");
    return;
  }
  if (!in_.empty() && !HostIsOurs()) {
    Drop(now, nullptr);
    return;
  }
  std::size_t offset = 0;
  // Example: 14 bytes hold a prefix of 6, its payload and a next prefix of 20. The first round
  // hands on 6 bytes and moves offset to 10; the second finds no payload yet and stops, and the
  // last 4 bytes stay in in_. fd_ is tested first because a Drop from a handler empties in_, and
  // size minus offset would wrap around.
  while (fd_ >= 0 && in_.size() - offset >= 4) {
    const std::int32_t length = LengthAt(in_, offset);
    if (length < 0 || length > kLargestIncoming) {
      Drop(now, "the host sent a frame length that makes no sense");
      return;
    }
    if (in_.size() - offset - 4 < static_cast<std::size_t>(length)) break;
    // A copy, because a Drop during the handler clears in_.
    const std::string payload = in_.substr(offset + 4, static_cast<std::size_t>(length));
    offset += 4 + static_cast<std::size_t>(length);
    onFrame_(std::string_view(payload).substr(0, payload.find('\0')));
  }
  if (fd_ >= 0) in_.erase(0, offset);
}

// A null reason prints nothing, for HostIsOurs has already said why. A second call does nothing.
void HostLink::Drop(Clock::time_point now, const char* why) {
  if (fd_ < 0) return;
  if (why != nullptr) fmt::print(stderr, "lw-runner: {}; trying again\n", why);
  ::close(fd_);
  fd_ = -1;
  connecting_ = false;
  in_.clear();
  out_.clear();
  nextAttempt_ = now + kRetry;
}

}  // namespace lw
