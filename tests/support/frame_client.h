#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::test {

// A wallpaper's side of the local connection: a real TCP client speaking the frames.
class FrameClient {
 public:
  explicit FrameClient(std::uint16_t port);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void SendFrame(std::string_view payload);
  void SendRaw(std::string_view bytes);
  static std::string Frame(std::string_view payload);
  static std::string Prefix(std::int32_t length);

  // The next frame's payload; nothing on time-out or when the connection ended.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The next frame whose payload contains `needle`, skipping others.
  std::optional<std::string> ReadFrameContaining(std::string_view needle,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // True when the server closed the connection within `timeout` (frames before are dropped).
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  void Close();

 private:
  bool Fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace quor::test
