/*
 * Learns an image's size from its header before any pixels are decoded, and fits decoded frames to
 * a target area. ReadImageSize picks a parser by the magic bytes; the parsers read through Bytes
 * and yield nothing when a field they need is missing. ReadImageFile reads the file once, checks
 * the stated size against the pixel bound and only then hands the same bytes to the decoder. Cover
 * and SourceCrop apply a Fit in two ways: one scales and crops pixels, the other maps the crop
 * back into the frame's own pixels.
 */
#include "wallpaper/picture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "platform/files.h"

namespace quor {

namespace {

// Bounds-checked reads of a header; every read past the end fails the whole probe.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::size_t size() const { return data_.size(); }
  // Subtracts rather than adds, so a huge offset or count from a file cannot wrap round. With 10
  // bytes, offset 8 and count 4 compares 4 with the 2 left and fails.
  bool Has(std::uint64_t offset, std::uint64_t count) const {
    return offset <= data_.size() && count <= data_.size() - offset;
  }
  bool StartsWith(std::string_view prefix, std::size_t offset = 0) const {
    return Has(offset, prefix.size()) && data_.substr(offset, prefix.size()) == prefix;
  }
  // Makes no check of its own: the caller must already have covered the offset with Has or a
  // match.
  std::uint8_t U8(std::uint64_t offset) const { return static_cast<std::uint8_t>(data_[offset]); }
  // Unsigned, big- or little-endian, of `count` bytes (at most 8); nothing past the end.
  std::optional<std::uint64_t> Read(std::uint64_t offset, int count, bool bigEndian) const {
    if (!Has(offset, static_cast<std::uint64_t>(count))) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      // The most significant byte is taken first in either order; for little-endian the index runs
      // backwards, so the bytes 34 12 give 0x1234.
      const std::uint64_t byte = U8(offset + (bigEndian ? i : count - 1 - i));
      value = (value << 8) | byte;
    }
    return value;
  }
  std::optional<std::uint64_t> Be(std::uint64_t offset, int count) const { return Read(offset, count, true); }
  std::optional<std::uint64_t> Le(std::uint64_t offset, int count) const { return Read(offset, count, false); }
  std::string_view View() const { return data_; }

 private:
  std::string_view data_;
};

// One missing side makes the whole size missing. A zero side passes here and is refused by
// ReadImageFile.
std::optional<ImageSize> Make(std::optional<std::uint64_t> width, std::optional<std::uint64_t> height) {
  if (!width || !height) return std::nullopt;
  return ImageSize{*width, *height};
}

std::optional<ImageSize> Png(const Bytes& b) {
  // The first chunk is IHDR: width and height, big-endian.
  if (!b.StartsWith("IHDR", 12)) return std::nullopt;
  // An 8-byte signature, a 4-byte chunk length and the 4-byte type come before the width.
  return Make(b.Be(16, 4), b.Be(20, 4));
}

// Walks the segments after the two-byte start marker until a frame header gives the size. `at` is
// on a marker at the top of the loop, and on the segment's length once the marker is passed.
std::optional<ImageSize> Jpeg(const Bytes& b) {
  std::uint64_t at = 2;
  while (b.Has(at, 2)) {
    if (b.U8(at) != 0xFF) return std::nullopt;
    const std::uint8_t marker = b.U8(at + 1);
    if (marker == 0xFF) {  // fill byte
      // One byte only, since the second FF may itself begin the marker: FF FF C0 is read again as
      // FF C0.
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame
    const auto length = b.Be(at, 2);
    // The length counts its own two bytes, so a smaller one cannot be genuine.
    if (!length || *length < 2) return std::nullopt;
    // C4, C8 and CC lie in the range of the frame markers but do not start a frame.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // The 2-byte length and a 1-byte precision come first, then the height before the width.
    if (frame) return Make(b.Be(at + 5, 2), b.Be(at + 3, 2));
    at += *length;
  }
  return std::nullopt;
}

std::optional<ImageSize> Webp(const Bytes& b) {
  if (b.StartsWith("VP8X", 12)) {
    // The canvas sides are 24-bit values stored less one: 1919 means 1920.
    const auto w = b.Le(24, 3), h = b.Le(27, 3);
    if (!w || !h) return std::nullopt;
    return ImageSize{*w + 1, *h + 1};
  }
  if (b.StartsWith("VP8L", 12)) {
    const auto bits = b.Le(21, 4);
    if (!bits || !b.Has(20, 1) || b.U8(20) != 0x2F) return std::nullopt;
    // Two 14-bit fields packed from the lowest bit, each stored less one: 640 x 480 is held as 639
    // and 479.
    return ImageSize{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
  }
  if (b.StartsWith("VP8 ", 12)) {
    // The key frame's start code, after the 3-byte frame tag at 20.
    if (!b.StartsWith("\x9D\x01\x2A", 23)) return std::nullopt;
    const auto w = b.Le(26, 2), h = b.Le(28, 2);
    if (!w || !h) return std::nullopt;
    // The top two bits of each value are a scaling hint, not part of the size.
    return ImageSize{*w & 0x3FFF, *h & 0x3FFF};
  }
  return std::nullopt;
}

// The header's own size, after the 14-byte file header, selects the layout: 12 has 16-bit sides,
// and any other value is read as having 32-bit ones.
std::optional<ImageSize> Bmp(const Bytes& b) {
  const auto header = b.Le(14, 4);
  if (!header) return std::nullopt;
  if (*header == 12) return Make(b.Le(18, 2), b.Le(20, 2));  // the old OS/2 header
  const auto w = b.Le(18, 4), h = b.Le(22, 4);
  if (!w || !h) return std::nullopt;
  // Signed: a negative height means rows from the top.
  const auto magnitude = [](std::uint64_t v) {
    // Narrowed to 32 bits first so that the top bit counts as the sign: 0xFFFFFC18 is -1000, which
    // gives 1000 rows.
    const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    return s < 0 ? -static_cast<std::int64_t>(s) : static_cast<std::int64_t>(s);
  };
  return ImageSize{static_cast<std::uint64_t>(magnitude(*w)), static_cast<std::uint64_t>(magnitude(*h))};
}

// Goes to the first directory and scans its entries for tags 256 (width) and 257 (height). The
// caller has matched a four-byte magic, so byte 0 exists.
std::optional<ImageSize> Tiff(const Bytes& b) {
  const bool big = b.U8(0) == 'M';
  // 43 marks BigTIFF, which has 8-byte offsets and entry counts.
  const bool bigTiff = b.Read(2, 2, big) == 43u;
  const auto first = bigTiff ? b.Read(8, 8, big) : b.Read(4, 4, big);
  if (!first) return std::nullopt;
  const int countBytes = bigTiff ? 8 : 2;
  // An entry is tag (2), type (2), count (4 or 8) and value (4 or 8), hence 12 or 20 bytes with
  // the value at 8 or 12.
  const int entryBytes = bigTiff ? 20 : 12;
  const int valueOffset = bigTiff ? 12 : 8;
  const auto count = b.Read(*first, countBytes, big);
  if (!count) return std::nullopt;
  std::optional<std::uint64_t> width, height;
  // The count is only the file's claim: the first entry that cannot be read ends the scan without
  // a size.
  for (std::uint64_t i = 0; i < *count && !(width && height); ++i) {
    const std::uint64_t entry = *first + countBytes + i * entryBytes;
    const auto tag = b.Read(entry, 2, big);
    const auto type = b.Read(entry + 2, 2, big);
    if (!tag || !type) return std::nullopt;
    if (*tag != 256 && *tag != 257) continue;
    std::optional<std::uint64_t> value;
    // A short value sits at the start of its field. Reading four bytes in a big-endian file would
    // multiply it by 65536.
    if (*type == 3) value = b.Read(entry + valueOffset, 2, big);       // SHORT
    else if (*type == 4) value = b.Read(entry + valueOffset, 4, big);  // LONG
    else if (*type == 16) value = b.Read(entry + valueOffset, 8, big);  // LONG8
    if (!value) return std::nullopt;
    (*tag == 256 ? width : height) = value;
  }
  return Make(width, height);
}

// Whitespace-separated decimal numbers after a text magic, with "#" comments (PNM, PFM).
std::optional<ImageSize> TextHeader(const Bytes& b, std::size_t from) {
  const std::string_view text = b.View();
  std::size_t at = from;
  std::uint64_t numbers[2];
  // "P6", a comment line, then "640 480" gives 640 and 480: blanks and comments are skipped before
  // each number, and what follows the second is not looked at.
  for (auto& number : numbers) {
    while (at < text.size()) {
      if (text[at] == '#') {
        while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
      } else if (std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
      } else {
        break;
      }
    }
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    number = 0;
    for (int digits = 0; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      // Twelve digits fit easily in 64 bits, so the sum cannot overflow; a thirteenth fails,
      // leading zeros included.
      if (++digits > 12) return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
  }
  return ImageSize{numbers[0], numbers[1]};
}

// Tries the first occurrence of `key` only. Spaces and tabs may come before the digits; a sign or
// other character there yields nothing.
std::optional<std::uint64_t> NumberAfter(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::uint64_t value = 0;
  for (int digits = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (++digits > 12) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

std::optional<ImageSize> Pam(const Bytes& b) {
  const std::string_view text = b.View();
  const auto end = text.find("ENDHDR");
  if (end == std::string_view::npos) return std::nullopt;
  // Cut at the end mark so that pixel data is not searched for the keys.
  const std::string_view header = text.substr(0, end);
  // The newline in each key ties it to the start of a line; the two lines may come in either
  // order.
  return Make(NumberAfter(header, "\nWIDTH"), NumberAfter(header, "\nHEIGHT"));
}

std::optional<ImageSize> Radiance(const Bytes& b) {
  // Header lines, an empty line, then the resolution: "-Y <rows> +X <columns>" (either axis first).
  const std::string_view text = b.View();
  const auto blank = text.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  // Without a closing newline the count is npos less the start, which is still large enough for
  // substr to run to the end.
  const std::string_view line = text.substr(blank + 2, text.find('\n', blank + 2) - (blank + 2));
  if (line.size() < 2) return std::nullopt;
  // The letter after the sign names the first axis. "-Y 480 +X 640" reads 480 then 640, and the
  // return swaps them into 640 x 480.
  const bool rowsFirst = line[1] == 'Y';
  const auto first = NumberAfter(line, rowsFirst ? "Y" : "X");
  const auto second = NumberAfter(line.substr(2), rowsFirst ? "X" : "Y");
  if (!first || !second) return std::nullopt;
  return rowsFirst ? ImageSize{*second, *first} : ImageSize{*first, *second};
}

std::optional<ImageSize> Jpeg2000Codestream(const Bytes& b, std::uint64_t at) {
  // SOC then SIZ: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz.
  if (!b.Has(at, 4) || b.U8(at) != 0xFF || b.U8(at + 1) != 0x4F || b.U8(at + 2) != 0xFF || b.U8(at + 3) != 0x51) {
    return std::nullopt;
  }
  const auto x = b.Be(at + 8, 4), y = b.Be(at + 12, 4), ox = b.Be(at + 16, 4), oy = b.Be(at + 20, 4);
  // The size is extent less offset, so 1000 with offset 100 gives 900. An offset past the extent
  // would wrap the unsigned subtraction.
  if (!x || !y || !ox || !oy || *ox > *x || *oy > *y) return std::nullopt;
  return ImageSize{*x - *ox, *y - *oy};
}

std::optional<ImageSize> Jp2(const Bytes& b) {
  // Boxes: length, type; the header box "jp2h" holds "ihdr" (height, width).
  std::uint64_t at = 0, end = b.size();
  // Has(at, 8) makes the reads of the length and type below succeed, and the cap of 64 bounds the
  // walk whatever lengths the data claims.
  for (int boxes = 0; boxes < 64 && b.Has(at, 8); ++boxes) {
    std::uint64_t length = *b.Be(at, 4);
    std::uint64_t header = 8;
    // Length 1 means a 64-bit length follows the type, making the header 16 bytes; 0 means the box
    // runs to the end.
    if (length == 1) {
      const auto extended = b.Be(at + 8, 8);
      if (!extended) return std::nullopt;
      length = *extended;
      header = 16;
    } else if (length == 0) {
      length = end - at;
    }
    if (length < header || !b.Has(at, length)) length = end - at;  // cut short: look inside anyway
    const std::string_view type = b.View().substr(at + 4, 4);
    if (type == "jp2h") {
      end = at + length;
      // Skips just the header, so the next box seen is the first one inside; other boxes are
      // skipped whole.
      at += header;
      continue;
    }
    if (type == "ihdr") return Make(b.Be(at + header + 4, 4), b.Be(at + header, 4));
    at += length;
  }
  return std::nullopt;
}

}  // namespace

// The first matching magic decides: when its parser fails, no other format is tried.
std::optional<ImageSize> ReadImageSize(std::string_view data) {
  const Bytes b(data);
  if (b.StartsWith("\x89PNG\r\n\x1A\n")) return Png(b);
  if (b.StartsWith("\xFF\xD8")) return Jpeg(b);
  if (b.StartsWith("RIFF") && b.StartsWith("WEBP", 8)) return Webp(b);
  if (b.StartsWith("BM")) return Bmp(b);
  // Explicit lengths, because these magics contain zero bytes and a plain literal would end at the
  // first.
  if (b.StartsWith(std::string_view("II*\0", 4)) || b.StartsWith(std::string_view("MM\0*", 4)) ||
      b.StartsWith(std::string_view("II+\0", 4)) || b.StartsWith(std::string_view("MM\0+", 4))) {
    return Tiff(b);
  }
  if (b.Has(0, 2) && b.U8(0) == 'P' && b.U8(1) >= '1' && b.U8(1) <= '6') return TextHeader(b, 2);
  if (b.StartsWith("P7")) return Pam(b);
  if (b.StartsWith("PF") || b.StartsWith("Pf")) return TextHeader(b, 2);
  if (b.StartsWith("\x59\xA6\x6A\x95")) return Make(b.Be(4, 4), b.Be(8, 4));  // Sun raster
  if (b.StartsWith("#?RADIANCE") || b.StartsWith("#?RGBE")) return Radiance(b);
  if (b.StartsWith(std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12))) return Jp2(b);
  if (b.StartsWith("\xFF\x4F\xFF\x51")) return Jpeg2000Codestream(b, 0);
  return std::nullopt;
}

DecodedImage ReadImageFile(const std::filesystem::path& path) {
  DecodedImage result;
  const platform::FileContents file = platform::ReadRegularFile(path, kMaxImageFileBytes);
  if (!file.bytes) {
    result.error = platform::DescribeReadError(file.error);
    return result;
  }
  const auto size = ReadImageSize(*file.bytes);
  if (!size) {
    result.error = "not an image format we read";
    return result;
  }
  // Each side is checked before the product, which then stays within 2^54 and cannot wrap. 16384 x
  // 8192 is exactly the bound and passes; 16385 x 8192 does not.
  if (size->width == 0 || size->height == 0 || size->width > kMaxImagePixels || size->height > kMaxImagePixels ||
      size->width * size->height > kMaxImagePixels) {
    result.error = "image of " + std::to_string(size->width) + " x " + std::to_string(size->height) +
                   " pixels is too large";
    return result;
  }
  // From memory: the file is opened once, by us, as checked above.
  std::optional<platform::Image> decoded = platform::DecodeImage(*file.bytes);
  if (decoded) result.image = std::move(*decoded);
  else result.error = "could not be decoded";
  return result;
}

bool FitWithinBounds(const Fit& fit) {
  // Must come before the casts, which would turn a negative side into a huge unsigned one.
  if (fit.scaledWidth <= 0 || fit.scaledHeight <= 0) return false;
  return static_cast<std::uint64_t>(fit.scaledWidth) * static_cast<std::uint64_t>(fit.scaledHeight) <=
         kMaxImagePixels;
}

namespace {

// The W × H block of `source` at (x, y), row by row; false when it is not all inside.
bool Crop(const platform::BgrImage& source, int x, int y, int W, int H, platform::Image& target) {
  // Subtracts the block from the source instead of adding it to the position, which could
  // overflow: 1920 wide with W 1280 allows x up to 640.
  if (source.data == nullptr || x < 0 || y < 0 || W <= 0 || H <= 0 || x > source.width - W ||
      y > source.height - H) {
    return false;
  }
  const int bpp = source.bytesPerPixel;
  // A buffer that already has the right shape is reused, so later frames of the same fit allocate
  // nothing here.
  if (target.Empty() || target.Width() != W || target.Height() != H || target.BytesPerPixel() != bpp) {
    target = platform::Image(W, H, bpp);
  }
  const std::size_t rowBytes = static_cast<std::size_t>(W) * bpp;
  for (int row = 0; row < H; ++row) {
    // Rows are stepped by stride, which may exceed the pixels' own bytes, and computed in size_t
    // so that large pictures do not overflow int.
    const std::uint8_t* from = source.data + static_cast<std::size_t>(y + row) * source.stride + static_cast<std::size_t>(x) * bpp;
    std::memcpy(target.Row(row), from, rowBytes);
  }
  return true;
}

}  // namespace

bool Cover(const platform::BgrImage& frame, const Fit& fit, int W, int H, bool resizeWhenUnscaled,
           platform::Image& scaled, platform::Image& fitted) {
  // Copies straight from the frame; `scaled` is not touched on this path.
  if (!fit.scaled && !resizeWhenUnscaled) return Crop(frame, fit.offsetX, fit.offsetY, W, H, fitted);
  // Scaled to the area exactly: nothing to crop.
  if (fit.scaledWidth == W && fit.scaledHeight == H && fit.offsetX == 0 && fit.offsetY == 0) {
    return platform::ScaleImage(frame, W, H, fitted);
  }
  // The crop runs only after scaling has succeeded, so an earlier frame left in `scaled` is not
  // shown as this one.
  return platform::ScaleImage(frame, fit.scaledWidth, fit.scaledHeight, scaled) &&
         Crop(scaled.View(), fit.offsetX, fit.offsetY, W, H, fitted);
}

platform::FrameCrop SourceCrop(const Fit& fit, int w, int h, int W, int H) {
  if (!fit.scaled || !fit.Valid() || w <= 0 || h <= 0) return {};
  // Scaled in one dimension only by the cover's ratio: the same ratio maps the crop back.
  const auto back = [](int at, int source, int scaled) {
    // Multiplied as double, since the product of two ints could overflow.
    return static_cast<int>(std::llround(static_cast<double>(at) * source / scaled));
  };
  // A 1000 x 500 frame scaled to 2000 x 1000 for a 1600 x 1000 area at offset 200, 0 gives x 100,
  // y 0, width 800 and height 500.
  platform::FrameCrop crop{back(fit.offsetX, w, fit.scaledWidth), back(fit.offsetY, h, fit.scaledHeight),
                           back(W, w, fit.scaledWidth), back(H, h, fit.scaledHeight)};
  // Rounding can push the rectangle a pixel outside the frame. Sizes are clamped first because the
  // limits for x and y depend on them, and to at least 1 so that the result is not taken for the
  // empty, whole-frame crop.
  crop.width = std::clamp(crop.width, 1, w);
  crop.height = std::clamp(crop.height, 1, h);
  crop.x = std::clamp(crop.x, 0, w - crop.width);
  crop.y = std::clamp(crop.y, 0, h - crop.height);
  return crop;
}

}  // namespace quor
