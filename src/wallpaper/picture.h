#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media_codec.h"
#include "wallpaper/media.h"

// Pictures from packages, read as outside input: regular files only (never waiting on a
// FIFO), bounded in file size, and decoded only once the header's size is known to be within
// bounds, so that no decoder is asked for gigabytes by a header that claims them.
namespace quor {

inline constexpr std::size_t kMaxImageFileBytes = 256 * 1024 * 1024;
// 16384 × 8192: room for a panorama over several 4K monitors, about 400 MB as BGR.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 27;

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size an image's header states, for every format the decoder reads from packages
// (PNG, JPEG, WebP, BMP, TIFF, the PNM family and PFM, Sun raster, Radiance HDR, JPEG 2000);
// nothing for another format or a header cut short.
std::optional<ImageSize> ReadImageSize(std::string_view bytes);

struct DecodedImage {
  platform::Image image;  // blue-green-red; empty on failure
  std::string error;      // why not, for the log
};

// Reads and decodes an image file in colour, as imread would, within the bounds above.
// Never throws.
DecodedImage ReadImageFile(const std::filesystem::path& path);

// Whether a fit can be carried out within the pixel bound (a valid fit whose scaled
// picture is not larger than kMaxImagePixels).
bool FitWithinBounds(const Fit& fit);

// `frame` scaled and cropped to W × H as `fit` says, into `fitted`; an unscaled fit is
// cropped as it is, or resized to exactly W × H when `resizeWhenUnscaled` (videos). `scaled`
// is scratch; both keep their pixels for the next frame of the same fit. False when the
// picture could not be scaled or the crop would leave it. `frame` must not be either buffer.
bool Cover(const platform::BgrImage& frame, const Fit& fit, int W, int H, bool resizeWhenUnscaled,
           platform::Image& scaled, platform::Image& fitted);

// The rectangle of a w × h frame that `fit` shows in the W × H area, in the frame's pixels,
// so that one scaling of that rectangle to W × H covers the area (to within a source pixel
// of scaling the whole frame and cropping). Empty (the whole frame) for an unscaled fit.
platform::FrameCrop SourceCrop(const Fit& fit, int w, int h, int W, int H);

}  // namespace quor
