#pragma once

#include <chrono>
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
  bool timedOut = false;     // a receive with a time limit got nothing in time (bytes < 0)
};

// One accepted connection. The descriptor is released only when the object is destroyed,
// so a thread still using it never meets a reused number.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  virtual IoResult Receive(std::span<char> buffer) = 0;
  // The same, waiting at most `timeout` for the first byte.
  virtual IoResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) = 0;
  // One send call; a short count is returned as it is.
  virtual IoResult Send(std::span<const char> data) = 0;
  // Ends the sending direction (after the peer closed its side). Returns the error, 0 on success.
  virtual int ShutdownSend() = 0;
  // Ends both directions now: a blocked Receive or Send returns at once.
  virtual void Abort() = 0;
};

// Whose process holds the other end of an accepted loopback connection. Every user of the
// machine can reach the loopback port, so the server serves only its own user.
struct PeerUser {
  enum class Owner {
    Same,     // the user this process runs as
    Other,    // another user
    Unknown,  // could not be found out (the peer already gone, the tables unreadable)
  };
  Owner owner = Owner::Unknown;
  // Other: the peer's user as the system names it (a uid; a SID on Windows).
  // Unknown: why it could not be found out.
  std::string detail;
};

struct AcceptResult {
  std::unique_ptr<TcpConnection> connection;  // null on failure
  int error = 0;                              // the system's error code on failure
  // The failure is the process or the system running short (descriptors, memory, buffers):
  // accepting again later can succeed.
  bool outOfResources = false;
  // Looked up for every accepted connection, before anything is read from it or sent to it.
  PeerUser peer;
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // Waits for the next connection. Failures that concern only the connection being
  // accepted (it was reset, its route went away) are retried inside. Never blocks on the
  // peer: the owner lookup asks only the system's own tables, within a time bound.
  virtual AcceptResult Accept() = 0;
  // Makes a blocked Accept return (with an error).
  virtual void Abort() = 0;
  virtual std::uint16_t Port() const = 0;
};

struct ListenResult {
  std::unique_ptr<TcpListener> listener;
  // On failure: the step that failed ("getaddrinfo", "socket", "bind", "listen") and its code.
  std::string failedStep;
  int error = 0;
  // Binding failed because something else holds the address (another program on the port).
  bool addressInUse = false;
};

// Listens on 127.0.0.1:`port` (0: any free port) with the largest backlog.
ListenResult ListenOnLoopback(std::uint16_t port);

// The socket library's process-wide set-up and clean-up (nothing to do on Linux).
bool StartSockets(int& error);
void StopSockets();

// Gives the system back memory the allocator kept after a large receive buffer was freed
// (glibc keeps freed arena memory for reuse; Windows' heap returns large blocks by itself).
void ReleaseFreedMemory();

// Large buffers (a client's frame of up to 16 MiB, its parsed text) go straight to the
// system and back when freed: glibc otherwise raises its threshold to the largest block
// freed and keeps later ones in the reading threads' arenas, where they stay. Process-wide,
// once, before any thread starts.
void ReturnLargeBlocksToTheSystem();

}  // namespace quor::platform
