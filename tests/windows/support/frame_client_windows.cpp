// support/frame_client.h for the Windows test program and the test child (Winsock). The
// socket is kept in the header's int member: Winsock's handles fit it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/frame_client.h"

namespace quor::test {
namespace {

SOCKET Socket(int fd) { return static_cast<SOCKET>(fd); }

// Winsock for the client's life; calls nest, so every client may start its own.
struct WinsockUse {
  WinsockUse() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUse() { ::WSACleanup(); }
};

}  // namespace

// A failed socket or connect does not throw: the constructor returns without storing a handle in
// fd_.
FrameClient::FrameClient(std::uint16_t port) {
  // Being static, this starts Winsock once, with the first client, and keeps it up until the
  // program exits.
  static WinsockUse winsock;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(socket);
    return;
  }
  fd_ = static_cast<int>(socket);
}

FrameClient::~FrameClient() { Close(); }

// Resetting fd_ to -1 makes a second call harmless, such as the destructor's after an explicit
// Close.
void FrameClient::Close() {
  if (fd_ >= 0) ::closesocket(Socket(fd_));
  fd_ = -1;
}

// Four bytes, lowest first: 300 (0x12C) becomes 2C 01 00 00. The unsigned copy keeps the shifts
// free of sign bits.
std::string FrameClient::Prefix(std::int32_t length) {
  std::string prefix(4, '\0');
  const auto raw = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>((raw >> (8 * i)) & 0xFF);
  return prefix;
}

std::string FrameClient::Frame(std::string_view payload) {
  return Prefix(static_cast<std::int32_t>(payload.size())) + std::string(payload);
}

void FrameClient::SendFrame(std::string_view payload) { SendRaw(Frame(payload)); }

void FrameClient::SendRaw(std::string_view bytes) {
  // send may take only part of the bytes, so the rest is offered again. An error ends the loop
  // without being reported to the caller.
  while (!bytes.empty() && fd_ >= 0) {
    const int sent = ::send(Socket(fd_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Returns true once buffer_ holds at least `bytes`. Whatever arrived stays there on failure too,
// and surplus bytes are the start of the next frame.
bool FrameClient::Fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (buffer_.size() < bytes) {
    if (ended_ || fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD entry{Socket(fd_), POLLRDNORM, 0};
    if (::WSAPoll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const int received = ::recv(Socket(fd_), chunk, sizeof chunk, 0);
    // 0 is the peer's close and a negative count an error; both count as the end.
    if (received <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(received));
  }
  return true;
}

// A frame is removed only when complete, so a time-out halfway loses nothing and the next call
// resumes. For "pong" the prefix says 4, Fill waits for 8 bytes, and 8 are erased.
std::optional<std::string> FrameClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Fill(4, deadline)) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
  if (!Fill(4 + length, deadline)) return std::nullopt;
  std::string payload = buffer_.substr(4, length);
  buffer_.erase(0, 4 + length);
  return payload;
}

// Frames without the needle are dropped for good. One deadline covers them all, so steady other
// traffic cannot prolong the wait.
std::optional<std::string> FrameClient::ReadFrameContaining(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = ReadFrame(left);
    if (!frame) return std::nullopt;
    if (frame->find(needle) != std::string::npos) return frame;
  }
}

bool FrameClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    // Unread data is discarded so that Fill has to go to the socket, where the close is noticed.
    buffer_.clear();
    if (!Fill(1, deadline) && !ended_) return false;
  }
  return true;
}

}  // namespace quor::test
