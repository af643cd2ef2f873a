#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/image.h"

// Decoding, scaling and writing of pictures and videos: only what the wallpaper's media code
// needs. No call throws; a failure is an empty result.
namespace quor::platform {

// An encoded picture (any format the decoder knows) in colour; nothing when it does not
// decode. The caller bounds the size beforehand: this decodes whatever the header says.
std::optional<Image> DecodeImage(std::string_view bytes);

// `source` scaled to exactly width × height with bilinear interpolation, into `target` (in the
// source's pixel size), whose pixels are reused when it already has that size and pixel size.
// False (target unchanged or empty) on failure.
bool ScaleImage(const BgrImage& source, int width, int height, Image& target);

// A rectangle of a frame, in its pixels; an empty one stands for the whole frame.
struct FrameCrop {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A video file, frame by frame.
class VideoReader {
 public:
  virtual ~VideoReader() = default;
  // As the file states them: 0 (or less) where it states nothing.
  virtual double FramesPerSecond() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual std::int64_t FrameCount() const = 0;
  // The index of the frame the next Read returns.
  virtual std::int64_t Position() const = 0;
  // The next frame into `frame`, whose pixels are reused when its size matches. False at the
  // end of the file or when the frame does not decode.
  virtual bool Read(Image& frame) = 0;
  // Back to the first frame.
  virtual bool Rewind() = 0;
  // The next frame's `from` rectangle scaled to exactly width × height with `bytesPerPixel`
  // (3 or 4) into `frame`, reusing its pixels when they fit. A realisation that can does it
  // in one conversion from the decoder's pixels; this one reads, crops and scales.
  virtual bool ReadScaled(Image& frame, const FrameCrop& from, int width, int height, int bytesPerPixel);

 protected:
  Image decoded_;  // scratch of the default ReadScaled
};

inline bool VideoReader::ReadScaled(Image& frame, const FrameCrop& from, int width, int height, int bytesPerPixel) {
  if (bytesPerPixel != 3 || !Read(decoded_)) return false;
  BgrImage view = decoded_.View();
  if (from.width > 0 && from.height > 0) {
    if (from.x < 0 || from.y < 0 || from.x > view.width - from.width || from.y > view.height - from.height) {
      return false;
    }
    view.data += static_cast<std::size_t>(from.y) * view.stride + static_cast<std::size_t>(from.x) * 3;
    view.width = from.width;
    view.height = from.height;
  }
  return ScaleImage(view, width, height, frame);
}

// How a video is decoded: `Fast` on every core (a source of any size must keep up with its
// own clock); `Light` on one core where one is enough (the kept file, played over and over:
// handing each frame between threads costs more processor time than the decoding it spreads).
enum class Decoding { Fast, Light };

// Opens a video for reading; null when it does not open. The caller makes sure it is a
// regular file first (a FIFO would make the decoder wait for a writer). Only the file itself
// is read (a playlist naming other files or addresses is refused), and a file claiming
// frames larger than the realisation's bound is refused before anything is decoded.
std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path& path, Decoding decoding = Decoding::Fast);

// An XVID video in an AVI file of width × height colour frames. The file is complete once
// the writer is destroyed.
class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  // A frame of the writer's size, of either pixel size. False when it could not be written.
  virtual bool Write(const BgrImage& frame) = 0;
};

// Creates (or replaces) the file; null when it cannot be written.
std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path& path, double framesPerSecond, int width,
                                         int height);

}  // namespace quor::platform
