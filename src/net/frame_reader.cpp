#include "net/frame_reader.h"

#include <algorithm>

namespace quor {

namespace {

// The 4-byte little-endian signed length at `bytes`.
std::int32_t PrefixAt(const char* bytes) {
  std::uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<std::int32_t>(raw);
}

}  // namespace

FrameReader::FrameReader(std::int32_t maxPayload) : maxPayload_(maxPayload) {}

void FrameReader::Compact() {
  if (start_ == 0) return;
  if (buffer_.capacity() > kKeptCapacity) {
    // The large frame that needed it is done with: its memory goes back now rather than
    // staying with the connection for as long as it lasts.
    std::vector<char> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
    buffer_.swap(rest);
  } else {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  }
  start_ = 0;
}

void FrameReader::Append(std::span<const char> bytes) {
  if (failed_ != Status::NeedMore) return;  // nothing after a broken prefix means anything
  // Compact once per arrival rather than once per frame: many small frames in one receive
  // would otherwise move the rest of the buffer each time.
  Compact();
  const std::size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity()) {
    // A frame whose size is known gets exactly its room: doubling would hold up to twice a
    // large frame, and copy it on the way.
    if (const std::size_t frame = UnfinishedFrameSize(); frame > 0) buffer_.reserve(std::max(needed, frame));
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Result FrameReader::Next() {
  if (failed_ != Status::NeedMore) return {failed_, {}, failedLength_};
  // The frame handed out last is done with once we are called again.
  if (buffer_.capacity() > kKeptCapacity) Compact();
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return {Status::NeedMore, {}, 0};
  const std::int32_t length = PrefixAt(buffer_.data() + start_);
  if (length < 0 || length > maxPayload_) {
    failed_ = length < 0 ? Status::Invalid : Status::TooBig;
    failedLength_ = length;
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    return {failed_, {}, length};
  }
  const auto size = static_cast<std::size_t>(length);
  if (available - 4 < size) return {Status::NeedMore, {}, length};
  const char* payload = buffer_.data() + start_ + 4;
  const auto textLength = static_cast<std::size_t>(std::find(payload, payload + size, '\0') - payload);
  start_ += 4 + size;
  return {Status::Frame, std::string_view(payload, textLength), length};
}

bool FrameReader::HasPartialFrame() const { return failed_ == Status::NeedMore && buffer_.size() > start_; }

std::size_t FrameReader::UnfinishedFrameSize() const {
  if (failed_ != Status::NeedMore || buffer_.size() - start_ < 4) return 0;
  const std::int32_t length = PrefixAt(buffer_.data() + start_);
  // A prefix that breaks the stream is Next's to report; a whole frame is no longer unfinished.
  if (length < 0 || length > maxPayload_) return 0;
  const std::size_t size = 4 + static_cast<std::size_t>(length);
  return buffer_.size() - start_ < size ? size : 0;
}

}  // namespace quor
