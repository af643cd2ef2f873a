#include "net/frame_reader.h"

#include <algorithm>

namespace quor {

FrameReader::FrameReader(std::int32_t maxPayload) : maxPayload_(maxPayload) {}

void FrameReader::Append(std::span<const char> bytes) {
  if (failed_ != Status::NeedMore) return;  // nothing after a broken prefix means anything
  // Compact once per arrival rather than once per frame: many small frames in one receive
  // would otherwise move the rest of the buffer each time.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Result FrameReader::Next() {
  if (failed_ != Status::NeedMore) return {failed_, {}, failedLength_};
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return {Status::NeedMore, {}, 0};
  std::uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(buffer_[start_ + static_cast<std::size_t>(i)]);
  const auto length = static_cast<std::int32_t>(raw);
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

}  // namespace quor
