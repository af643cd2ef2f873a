#pragma once

#include <cstdint>
#include <mutex>

#include "platform/socket.h"

namespace quor::platform {

// Finds the user of the process at the far end of a loopback TCP connection: the
// owner the kernel keeps for the peer's own socket (the one whose local end is our peer
// address). Asked of NETLINK_SOCK_DIAG (one exact lookup by address and port), or, where
// that is unavailable, of /proc/net/tcp and /proc/net/tcp6.
//
// The descriptors it needs are opened once and kept, so a process that has run out of
// descriptors can still tell who is knocking. One lookup at a time (a lock sees to it).
class PeerUserFinder {
 public:
  enum class Source {
    NetlinkThenProc,  // the program's choice
    NetlinkOnly,      // tests of each way on its own
    ProcOnly,
  };

  explicit PeerUserFinder(Source source = Source::NetlinkThenProc);
  ~PeerUserFinder();
  PeerUserFinder(const PeerUserFinder&) = delete;
  PeerUserFinder& operator=(const PeerUserFinder&) = delete;

  // `connection` is an IPv4 TCP socket: one the server accepted (the client's user), or one
  // a client connected (the user of the server's end, once the server has accepted it).
  PeerUser Find(int connection);

  // Bounds of one lookup.
  static constexpr int kNetlinkWaitMs = 250;
  static constexpr std::size_t kMaxProcBytes = 16 * 1024 * 1024;  // per table, ~100,000 sockets

 private:
  void OpenMissing();

  const Source source_;
  std::mutex mutex_;
  int netlink_ = -1;  // under mutex_, like everything below
  int procTcp_ = -1;
  int procTcp6_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace quor::platform
