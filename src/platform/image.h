#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

// Pixels as the desktop draws them and the media code decodes them.
namespace quor::platform {

// Blue-green-red pixels, rows from top to bottom, `stride` bytes apart. Three bytes a pixel,
// or four (blue, green, red, then an opaque alpha byte: the X server's own 32-bit layout, so
// a frame decoded that way is drawn without a conversion).
struct BgrImage {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int bytesPerPixel = 3;
};

// Whether a desktop can draw `frame`: pixels there, three or four bytes each, rows that hold
// a whole line.
inline bool IsDrawable(const BgrImage& frame) {
  return frame.data != nullptr && frame.width > 0 && frame.height > 0 &&
         (frame.bytesPerPixel == 3 || frame.bytesPerPixel == 4) &&
         frame.stride >= static_cast<std::size_t>(frame.width) * frame.bytesPerPixel;
}

// `width` × `height` pixels of three or four bytes into four-byte ones (blue, green, red,
// opaque alpha), rows `fromStride` and `toStride` bytes apart.
inline void CopyToBgrx(const std::uint8_t* from, std::size_t fromStride, int bytesPerPixel, std::uint8_t* to,
                       std::size_t toStride, int width, int height) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = from + static_cast<std::size_t>(y) * fromStride;
    std::uint8_t* target = to + static_cast<std::size_t>(y) * toStride;
    if (bytesPerPixel == 4) {
      std::memcpy(target, row, static_cast<std::size_t>(width) * 4);
      continue;
    }
    for (int x = 0; x < width; ++x, row += 3, target += 4) {
      target[0] = row[0];
      target[1] = row[1];
      target[2] = row[2];
      target[3] = 0xFF;
    }
  }
}

// Pixels an image owns: blue-green-red (three bytes a pixel) or blue-green-red-alpha (four,
// alpha opaque), rows from top to bottom, `Stride()` bytes apart. Move-only. The pixels may
// live in a decoder's own buffer or in the desktop's picture behind the icons (adopted, not
// copied), which is why they are reached through Data() and the stride rather than as one
// packed array.
class Image {
 public:
  Image() = default;
  // Black (opaque), rows packed. Throws std::bad_alloc like any allocation.
  Image(int width, int height, int bytesPerPixel = 3);
  // Adopts pixels that `owner` keeps alive (a decoder's buffer, the desktop's memory).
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

}  // namespace quor::platform
