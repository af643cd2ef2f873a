#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// TCP on the loopback interface: the local message server's transport.
namespace quor::platform {

struct IoResult {
  std::ptrdiff_t bytes = 0;  // > 0 transferred, 0 peer closed (receive), < 0 failed
  int error = 0;             // the system's error code when bytes < 0
};

// One accepted connection. The descriptor is released only when the object is destroyed,
// so a thread still using it never meets a reused number.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  virtual IoResult Receive(std::span<char> buffer) = 0;
  // One send call; a short count is returned as it is.
  virtual IoResult Send(std::span<const char> data) = 0;
  // Ends the sending direction (after the peer closed its side). Returns the error, 0 on success.
  virtual int ShutdownSend() = 0;
  // Ends both directions now: a blocked Receive or Send returns at once.
  virtual void Abort() = 0;
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // Null on failure, with the error in `error`.
  virtual std::unique_ptr<TcpConnection> Accept(int& error) = 0;
  // Makes a blocked Accept return (with an error).
  virtual void Abort() = 0;
  virtual std::uint16_t Port() const = 0;
};

struct ListenResult {
  std::unique_ptr<TcpListener> listener;
  // On failure: the step that failed ("getaddrinfo", "socket", "bind", "listen") and its code.
  std::string failedStep;
  int error = 0;
};

// Listens on 127.0.0.1:`port` (0: any free port) with the largest backlog.
ListenResult ListenOnLoopback(std::uint16_t port);

// The socket library's process-wide set-up and clean-up (nothing to do on Linux).
bool StartSockets(int& error);
void StopSockets();

}  // namespace quor::platform
