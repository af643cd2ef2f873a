#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/socket.h"

// The other end of the local message server: how the program's own command line reaches
// the instance that runs.
namespace quor::platform {

// A connection made to the local server. Every user of the machine can listen on the
// loopback port first, so a request goes only to a server of our own user.
class LoopbackConnection : public TcpConnection {
 public:
  // Whose process holds the server's end of this connection, found the way the server
  // finds its clients' users. Ask once the server has written to the connection: before it
  // has accepted it, no process holds that end yet (Unknown).
  virtual PeerUser ServerUser() = 0;
};

struct ConnectResult {
  std::unique_ptr<LoopbackConnection> connection;  // null on failure
  // Nothing listens on the port (the connection was refused): no instance runs.
  bool refused = false;
  int error = 0;  // the system's error code on failure
};

// Connects to 127.0.0.1:`port`, waiting at most `timeout`.
ConnectResult ConnectToLoopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quor::platform
