#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quor {

// Largest frame accepted from a client. Configuration documents are the largest things a
// wallpaper sends, a few hundred kilobytes at most; a bound keeps one local client from
// making the host reserve gigabytes with a single length prefix.
inline constexpr std::int32_t kMaxIncomingPayload = 16 * 1024 * 1024;

// Cuts a client's byte stream into frames: a 4-byte little-endian signed length, then that
// many payload bytes. Pure bytes in, frames out: no sockets, so it can be tested and fuzzed
// on its own.
class FrameReader {
 public:
  explicit FrameReader(std::int32_t maxPayload = kMaxIncomingPayload);

  // Bytes as they arrived; a frame may come in pieces, or several in one piece.
  void Append(std::span<const char> bytes);

  enum class Status {
    Frame,     // a whole frame: `text` and `length` are set
    NeedMore,  // no whole frame yet
    Invalid,   // a negative length prefix; the stream cannot be followed any further
    TooBig,    // a length prefix above the bound; likewise
  };
  struct Result {
    Status status;
    // The payload up to its first NUL (the rest of the frame is consumed unread); valid
    // until the next Append or Next.
    std::string_view text;
    std::int32_t length = 0;  // the length prefix (for Invalid and TooBig too)
  };

  // The next frame. Once Invalid or TooBig, every later call answers the same.
  Result Next();

  // Bytes of an unfinished frame are waiting (a prefix or part of a payload).
  bool HasPartialFrame() const;

  // The whole size (prefix and payload) of the unfinished frame once its prefix is in, so
  // the owner can budget for it before its payload arrives; 0 otherwise.
  std::size_t UnfinishedFrameSize() const;

  // Bytes held allocated for the stream.
  std::size_t Capacity() const { return buffer_.capacity(); }

  // A buffer grown beyond this for a large frame is given back once that frame is consumed.
  static constexpr std::size_t kKeptCapacity = 256 * 1024;

 private:
  // Drops the consumed bytes (and a large buffer with them).
  void Compact();

  const std::int32_t maxPayload_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  // first unconsumed byte of `buffer_`
  Status failed_ = Status::NeedMore;  // Invalid or TooBig once the stream is broken
  std::int32_t failedLength_ = 0;
};

}  // namespace quor
