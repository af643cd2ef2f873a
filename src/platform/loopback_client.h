#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/socket.h"

// The other end of the local message server: how the program's own command line reaches
// the instance that runs.
namespace quor::platform {

struct ConnectResult {
  std::unique_ptr<TcpConnection> connection;  // null on failure
  // Nothing listens on the port (the connection was refused): no instance runs.
  bool refused = false;
  int error = 0;  // the system's error code on failure
};

// Connects to 127.0.0.1:`port`, waiting at most `timeout`.
ConnectResult ConnectToLoopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quor::platform
