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

// Pixels an image owns: blue-green-red, rows from top to bottom, `Stride()` bytes apart (at
// least three bytes a pixel). Move-only, so nobody shares the rows it writes. The pixels may
// live in a decoder's own buffer (adopted, not copied), which is why they are reached through
// Data() and the stride rather than as one packed array.
class Image {
 public:
  Image() = default;
  // Black, rows packed. Throws std::bad_alloc like any allocation.
  Image(int width, int height);
  // Adopts pixels that `owner` keeps alive (a decoder's buffer).
  Image(int width, int height, std::size_t stride, std::uint8_t* data, std::shared_ptr<void> owner);

  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  bool Empty() const { return data_ == nullptr || width_ <= 0 || height_ <= 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  std::size_t Stride() const { return stride_; }
  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::uint8_t* Row(int y) { return data_ + static_cast<std::size_t>(y) * stride_; }
  const std::uint8_t* Row(int y) const { return data_ + static_cast<std::size_t>(y) * stride_; }
  // What the desktop draws and the codec reads; valid while the image lives unchanged.
  BgrImage View() const { return {data_, width_, height_, stride_}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::size_t stride_ = 0;
  std::uint8_t* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

inline Image::Image(int width, int height) {
  if (width <= 0 || height <= 0) return;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  auto pixels = std::make_shared<std::uint8_t[]>(stride * static_cast<std::size_t>(height));  // zeroed: black
  data_ = pixels.get();
  owner_ = std::move(pixels);
  width_ = width;
  height_ = height;
  stride_ = stride;
}

inline Image::Image(int width, int height, std::size_t stride, std::uint8_t* data, std::shared_ptr<void> owner)
    : width_(width), height_(height), stride_(stride), data_(data), owner_(std::move(owner)) {}

inline Image::Image(Image&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      stride_(std::exchange(other.stride_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      owner_(std::move(other.owner_)) {}

inline Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    stride_ = std::exchange(other.stride_, 0);
    data_ = std::exchange(other.data_, nullptr);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

// An encoded picture (any format the decoder knows) in colour; nothing when it does not
// decode. The caller bounds the size beforehand: this decodes whatever the header says.
std::optional<Image> DecodeImage(std::string_view bytes);

// `source` scaled to exactly width × height with bilinear interpolation, into `target`, whose
// pixels are reused when it already has that size. False (target unchanged or empty) on failure.
bool ScaleImage(const BgrImage& source, int width, int height, Image& target);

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
};

// Opens a video for reading; null when it does not open. The caller makes sure it is a
// regular file first (a FIFO would make the decoder wait for a writer).
std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path& path);

// An XVID video in an AVI file of width × height colour frames. The file is complete once
// the writer is destroyed.
class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  // A frame of the writer's size. False when it could not be written.
  virtual bool Write(const BgrImage& frame) = 0;
};

// Creates (or replaces) the file; null when it cannot be written.
std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path& path, double framesPerSecond, int width,
                                         int height);

}  // namespace quor::platform
