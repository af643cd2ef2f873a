#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/linux/peer_user_linux.h"

namespace lw {

// Our end of the host's local connection (127.0.0.1:38183): length-prefixed JSON frames.
// Non-blocking and driven by the main loop's poll, so drawing never waits for the host.
// While there is no host it tries again every 500 ms; when the host goes, it starts over.
// Any user can listen on the port first: a listener that is not of our own user is treated
// as no host (nothing is read from it or sent to it).
class HostLink {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with each frame's text (up to its first NUL byte).
  using FrameHandler = std::function<void(std::string_view)>;
  // Called when a connection is made; the host's first frame follows.
  using ConnectHandler = std::function<void()>;

  HostLink(std::uint16_t port, FrameHandler onFrame, ConnectHandler onConnect);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Starts a connection attempt when one is due.
  void Tick(Clock::time_point now);
  // What to poll for; events 0 with fd -1 when nothing is open.
  pollfd PollEntry() const;
  // After poll: reads, writes, finishes a connect.
  void OnEvents(short revents, Clock::time_point now);
  // The time the next attempt is due (for the poll time-out); max when connected.
  Clock::time_point NextAttempt() const;

  // Connected to a host of our own user (known once it has written to us).
  bool Connected() const { return fd_ >= 0 && !connecting_ && verified_; }
  // Queues one frame; false when the text is too large for a frame or nothing is connected.
  bool Send(std::string_view payload);

  // The 4-byte little-endian prefix and the payload.
  static std::string Frame(std::string_view payload);

 private:
  void Established();
  void NoHost();
  void Drop(Clock::time_point now, const char* why);
  void ReadAvailable(Clock::time_point now);
  void Flush(Clock::time_point now);
  bool HostIsOurs();

  std::uint16_t port_;
  FrameHandler onFrame_;
  ConnectHandler onConnect_;
  int fd_ = -1;
  bool connecting_ = false;
  bool announcedWait_ = false;
  bool verified_ = false;  // the host's end is held by our user
  bool announcedStranger_ = false;
  // The host program's own lookup, its descriptors opened once.
  quor::platform::PeerUserFinder users_;
  Clock::time_point nextAttempt_{};
  std::string in_;
  std::string out_;
};

}  // namespace lw
