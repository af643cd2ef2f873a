// The socket server's framing fed any byte stream in any pieces. The frames, and how the
// stream ends (waiting, a negative prefix, a prefix over the bound), must be the same as a
// plain reading of the whole stream at once.
//
// Input: one byte choosing the bound (below 128: a small one, 4 × the byte, so oversized
// prefixes are common; else the server's), one byte seeding the piece sizes, then the stream.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/frame_reader.h"

namespace {

using Status = quor::FrameReader::Status;

struct Outcome {
  std::vector<std::string> frames;
  Status end = Status::NeedMore;
  std::int32_t endLength = 0;  // the prefix for Invalid and TooBig
  bool partial = false;        // NeedMore with bytes waiting
};

Outcome ReadWhole(std::string_view stream, std::int32_t bound) {
  Outcome outcome;
  std::size_t at = 0;
  while (true) {
    if (stream.size() - at < 4) {
      outcome.partial = at < stream.size();
      return outcome;
    }
    std::uint32_t raw = 0;
    std::memcpy(&raw, stream.data() + at, 4);  // little-endian machine
    const auto length = static_cast<std::int32_t>(raw);
    if (length < 0 || length > bound) {
      outcome.end = length < 0 ? Status::Invalid : Status::TooBig;
      outcome.endLength = length;
      return outcome;
    }
    if (stream.size() - at - 4 < static_cast<std::size_t>(length)) {
      outcome.partial = true;
      return outcome;
    }
    const std::string_view payload = stream.substr(at + 4, static_cast<std::size_t>(length));
    outcome.frames.emplace_back(payload.substr(0, payload.find('\0')));
    at += 4 + static_cast<std::size_t>(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int32_t bound = data[0] < 128 ? data[0] * 4 : quor::kMaxIncomingPayload;
  std::uint32_t seed = data[1] | 1u;
  const std::string_view stream = quor::fuzz::AsText(data + 2, size - 2);

  const Outcome expected = ReadWhole(stream, bound);

  quor::FrameReader reader(bound);
  Outcome got;
  std::size_t at = 0;
  bool ended = false;
  while (!ended && at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 23);
    reader.Append(std::span<const char>(stream.data() + at, piece));
    at += piece;
    while (true) {
      const auto result = reader.Next();
      if (result.status == Status::Frame) {
        if (result.length < 0 || result.length > bound || result.text.size() > static_cast<std::size_t>(result.length)) {
          quor::fuzz::Fail("a frame's length or text does not fit its prefix");
        }
        got.frames.emplace_back(result.text);
        continue;
      }
      if (result.status != Status::NeedMore) {
        got.end = result.status;
        got.endLength = result.length;
        ended = true;
        // A broken stream stays broken, whatever comes after.
        reader.Append(std::span<const char>("\x01\x00\x00\x00x", 5));
        const auto again = reader.Next();
        if (again.status != result.status || again.length != result.length) {
          quor::fuzz::Fail("a broken stream recovered");
        }
        if (reader.HasPartialFrame()) quor::fuzz::Fail("a broken stream reports a partial frame");
      }
      break;
    }
  }
  if (!ended) got.partial = reader.HasPartialFrame();

  if (got.frames != expected.frames) quor::fuzz::Fail("the frames differ from a whole reading");
  if (got.end != expected.end || got.endLength != expected.endLength) {
    quor::fuzz::Fail("the stream ends differently from a whole reading");
  }
  if (got.partial != expected.partial) quor::fuzz::Fail("a partial frame is reported wrongly");
  return 0;
}
