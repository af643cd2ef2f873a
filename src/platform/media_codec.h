#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/desktop.h"

// Decoding, scaling and writing of pictures and videos: only what the wallpaper's media code
// needs. No call throws; a failure is an empty result.
namespace quor::platform {

// Pixels an image owns: blue-green-red (three bytes a pixel) or blue-green-red-alpha (four,
// alpha opaque), rows from top to bottom, `Stride()` bytes apart. Move-only, so nobody shares the rows it writes. The pixels may
// live in a decoder's own buffer (adopted, not copied), which is why they are reached through
// Data() and the stride rather than as one packed array.
class Image {
 public:
  Image() = default;
  // Black (opaque), rows packed. Throws std::bad_alloc like any allocation.
  Image(int width, int height, int bytesPerPixel = 3);
  // Adopts pixels that `owner` keeps alive (a decoder's buffer).
  Image(int width, int height, std::size_t stride, std::uint8_t* data, std::shared_ptr<void> owner,
        int bytesPerPixel = 3);

  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  bool Empty() const { return data_ == nullptr || width_ <= 0 || height_ <= 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  std::size_t Stride() const { return stride_; }
  int BytesPerPixel() const { return bytesPerPixel_; }
  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::uint8_t* Row(int y) { return data_ + static_cast<std::size_t>(y) * stride_; }
  const std::uint8_t* Row(int y) const { return data_ + static_cast<std::size_t>(y) * stride_; }
  // What the desktop draws and the codec reads; valid while the image lives unchanged.
  BgrImage View() const { return {data_, width_, height_, stride_, bytesPerPixel_}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::size_t stride_ = 0;
  int bytesPerPixel_ = 3;
  std::uint8_t* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

inline Image::Image(int width, int height, int bytesPerPixel) {
  if (width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4)) return;
  const std::size_t stride = static_cast<std::size_t>(width) * bytesPerPixel;
  auto pixels = std::make_shared<std::uint8_t[]>(stride * static_cast<std::size_t>(height));  // zeroed: black
  if (bytesPerPixel == 4) {
    for (std::size_t at = 3; at < stride * static_cast<std::size_t>(height); at += 4) pixels[at] = 0xFF;
  }
  bytesPerPixel_ = bytesPerPixel;
  data_ = pixels.get();
  owner_ = std::move(pixels);
  width_ = width;
  height_ = height;
  stride_ = stride;
}

inline Image::Image(int width, int height, std::size_t stride, std::uint8_t* data, std::shared_ptr<void> owner,
                    int bytesPerPixel)
    : width_(width),
      height_(height),
      stride_(stride),
      bytesPerPixel_(bytesPerPixel),
      data_(data),
      owner_(std::move(owner)) {}

inline Image::Image(Image&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      stride_(std::exchange(other.stride_, 0)),
      bytesPerPixel_(std::exchange(other.bytesPerPixel_, 3)),
      data_(std::exchange(other.data_, nullptr)),
      owner_(std::move(other.owner_)) {}

inline Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    stride_ = std::exchange(other.stride_, 0);
    bytesPerPixel_ = std::exchange(other.bytesPerPixel_, 3);
    data_ = std::exchange(other.data_, nullptr);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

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

// Opens a video for reading; null when it does not open. The caller makes sure it is a
// regular file first (a FIFO would make the decoder wait for a writer).
std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path& path);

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
