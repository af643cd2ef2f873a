// Cutting a client's byte stream into frames, without sockets.
#include "net/frame_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/frame_client.h"

namespace quor {
namespace {

using test::FrameClient;
using Status = FrameReader::Status;

// The size is passed along, so NUL bytes inside a frame reach the reader like any other byte.
void Feed(FrameReader& reader, std::string_view bytes) { reader.Append(std::span<const char>(bytes.data(), bytes.size())); }

// Every frame the reader can cut now, as texts; the status that stopped it.
std::vector<std::string> Drain(FrameReader& reader, Status* stop = nullptr) {
  std::vector<std::string> texts;
  // Ends on any status other than Frame: NeedMore when the bytes run out, or an error, which the
  // reader repeats. Without that second exit a broken stream would loop here.
  for (auto frame = reader.Next();; frame = reader.Next()) {
    if (frame.status != Status::Frame) {
      if (stop) *stop = frame.status;
      return texts;
    }
    texts.emplace_back(frame.text);
  }
}

TEST(FrameReaderTest, FramesComeOutWhateverTheSegments) {
  // The third payload needs its explicit length of 13; built from the plain literal, the string
  // would end at the NUL after "ping".
  const std::string stream = FrameClient::Frame("first") + FrameClient::Frame("") +
                             FrameClient::Frame(std::string("ping\0trailing", 13)) + FrameClient::Frame("last");
  // All at once, and one byte at a time: the same frames, and a partial frame is reported
  // exactly while one is unfinished.
  FrameReader whole;
  Feed(whole, stream);
  EXPECT_THAT(Drain(whole), ::testing::ElementsAre("first", "", "ping", "last"));
  EXPECT_FALSE(whole.HasPartialFrame());

  FrameReader bytewise;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    Feed(bytewise, stream.substr(i, 1));
    for (auto& text : Drain(bytewise)) texts.push_back(std::move(text));
    // Each frame is a 4-byte prefix and its payload, so the frames end after 4 + 5 = 9, 9 + 4 =
    // 13, 13 + 17 = 30 and 30 + 8 = 38 bytes. At these points nothing is unfinished.
    const bool atBoundary = i + 1 == 9 || i + 1 == 13 || i + 1 == 30 || i + 1 == stream.size();
    EXPECT_EQ(bytewise.HasPartialFrame(), !atBoundary) << "after byte " << i;
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("first", "", "ping", "last"));
}

TEST(FrameReaderTest, LengthIsTheWholePayloadAndTheTextEndsAtItsNul) {
  FrameReader reader;
  // Five payload bytes, of which the text shows the two before the NUL. The later NeedMore proves
  // that "cd" was consumed with its frame and not taken for the start of the next prefix.
  Feed(reader, FrameClient::Frame(std::string("ab\0cd", 5)));
  const auto frame = reader.Next();
  EXPECT_EQ(frame.status, Status::Frame);
  EXPECT_EQ(frame.text, "ab");
  EXPECT_EQ(frame.length, 5);
  EXPECT_EQ(reader.Next().status, Status::NeedMore);
}

TEST(FrameReaderTest, BadPrefixesBreakTheStreamForGood) {
  struct Case {
    std::int32_t length;
    Status status;
  };
  // Negative lengths are invalid; 101 is one more than the bound of 100 given to the reader.
  for (const Case& c : {Case{-1, Status::Invalid}, Case{INT32_MIN, Status::Invalid}, Case{101, Status::TooBig}}) {
    FrameReader reader(100);
    Feed(reader, FrameClient::Frame("before") + FrameClient::Prefix(c.length));
    Status stop{};
    // A good frame ahead of the bad prefix is still handed out.
    EXPECT_THAT(Drain(reader, &stop), ::testing::ElementsAre("before"));
    EXPECT_EQ(stop, c.status);
    // After a bad length nothing tells where the next frame starts, so even a well-formed frame
    // must not revive the stream. The reader repeats the same status and length.
    Feed(reader, FrameClient::Frame("after"));
    const auto again = reader.Next();
    EXPECT_EQ(again.status, c.status) << "sticky";
    EXPECT_EQ(again.length, c.length);
    EXPECT_FALSE(reader.HasPartialFrame());
  }
  FrameReader atBound(100);
  Feed(atBound, FrameClient::Frame(std::string(100, 'x')));
  EXPECT_EQ(atBound.Next().length, 100) << "the bound itself is allowed";
}

TEST(FrameReaderTest, UnfinishedFrameSizeIsKnownOnceItsPrefixIsIn) {
  struct Case {
    std::string bytes;
    std::size_t size;
  };
  const std::string frame = FrameClient::Frame("abcdef");
  // The size includes the prefix: 4 + 6 = 10. Zero stands for several states: fewer than four
  // bytes so far, a frame that is already complete, or a prefix that is refused.
  for (const Case& c : {Case{"", 0}, Case{frame.substr(0, 3), 0}, Case{frame.substr(0, 4), 10},
                        Case{frame.substr(0, 9), 10}, Case{frame, 0}, Case{FrameClient::Prefix(-1), 0},
                        Case{FrameClient::Prefix(101), 0}}) {
    FrameReader reader(100);
    Feed(reader, c.bytes);
    EXPECT_EQ(reader.UnfinishedFrameSize(), c.size) << c.bytes.size() << " bytes";
  }
}

TEST(FrameReaderTest, ALargeFrameHoldsItsOwnSizeAndGivesItBackOnceConsumed) {
  const std::string payload(4 * 1024 * 1024, 'p');
  const std::string stream = FrameClient::Frame(payload) + FrameClient::Frame("next");
  FrameReader reader;
  std::vector<std::string> texts;
  std::size_t most = 0;
  for (std::size_t at = 0; at < stream.size(); at += 65536) {
    Feed(reader, std::string_view(stream).substr(at, 65536));
    // Measured before draining, while the fed bytes are still in the buffer. The limit below comes
    // to 4,194,304 + 4 + 65,536 = 4,259,844 bytes; doubling the buffer as it grows could overshoot
    // it.
    most = std::max(most, reader.Capacity());
    for (auto& text : Drain(reader)) texts.push_back(text.size() > 16 ? "large" : text);
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("large", "next"));
  // Room for the frame and one more receive, not a doubled buffer.
  EXPECT_LE(most, payload.size() + 4 + 65536);
  EXPECT_LE(reader.Capacity(), FrameReader::kKeptCapacity) << "kept after the frame was consumed";
}

}  // namespace
}  // namespace quor
