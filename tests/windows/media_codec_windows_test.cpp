// The media codec on Windows: pictures decoded by the imaging component (PNG of every kind,
// BMP, TIFF, GIF exactly, JPEG closely; alpha dropped), garbage giving nothing; the bilinear
// scaler against the rule computed plainly; frames through the kept Motion-JPEG AVI and back; and
// Media Foundation opening a source where the system can decode one.
#include <windows.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/media_codec.h"
#include "platform/windows/media_codec_windows.h"
#include "support/test_environment.h"

namespace quor {
namespace {

// x and y in the blue and green channels, a constant in red.
platform::Image Pattern(int width, int height) {
  platform::Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.Row(y) + x * 3;
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 11);
      p[2] = static_cast<std::uint8_t>(40 + (x + y) % 3);
    }
  }
  return image;
}

int LargestDifference(const platform::Image& a, const platform::Image& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 256;
  int largest = 0;
  for (int y = 0; y < a.Height(); ++y) {
    for (int i = 0; i < a.Width() * 3; ++i) largest = std::max(largest, std::abs(a.Row(y)[i] - b.Row(y)[i]));
  }
  return largest;
}

// An encoded picture made by the imaging component's own encoder; empty when it has none.
std::string Encode(const GUID& container, const platform::Image& image, const GUID& format) {
  IWICImagingFactory* factory = nullptr;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory)))) {
    return {};
  }
  std::string out;
  IStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  IPropertyBag2* options = nullptr;
  // 32-bit pictures get an alpha channel of their own, to be dropped by the decoder.
  const bool alpha = format == GUID_WICPixelFormat32bppBGRA;
  std::vector<BYTE> pixels;
  UINT stride = static_cast<UINT>(image.Stride());
  if (alpha) {
    stride = static_cast<UINT>(image.Width()) * 4;
    for (int y = 0; y < image.Height(); ++y) {
      for (int x = 0; x < image.Width(); ++x) {
        const std::uint8_t* p = image.Row(y) + x * 3;
        pixels.insert(pixels.end(), {p[0], p[1], p[2], static_cast<BYTE>(x * 9)});
      }
    }
  } else {
    pixels.assign(image.Data(), image.Data() + image.Stride() * static_cast<std::size_t>(image.Height()));
  }
  WICPixelFormatGUID chosen = format;
  if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
      SUCCEEDED(factory->CreateEncoder(container, nullptr, &encoder)) &&
      SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(&frame, &options)) && SUCCEEDED(frame->Initialize(options)) &&
      SUCCEEDED(frame->SetSize(static_cast<UINT>(image.Width()), static_cast<UINT>(image.Height()))) &&
      SUCCEEDED(frame->SetPixelFormat(&chosen)) && chosen == format &&
      SUCCEEDED(frame->WritePixels(static_cast<UINT>(image.Height()), stride,
                                   static_cast<UINT>(pixels.size()), pixels.data())) &&
      SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit())) {
    STATSTG stat{};
    HGLOBAL memory = nullptr;
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && SUCCEEDED(GetHGlobalFromStream(stream, &memory))) {
      out.assign(static_cast<const char*>(GlobalLock(memory)), static_cast<std::size_t>(stat.cbSize.QuadPart));
      GlobalUnlock(memory);
    }
  }
  for (IUnknown* object : std::initializer_list<IUnknown*>{options, frame, encoder, stream, factory}) {
    if (object != nullptr) object->Release();
  }
  return out;
}

TEST(MediaCodecWindowsTest, PicturesDecodeAsBlueGreenRed) {
  const platform::Image pattern = Pattern(37, 23);  // odd rows: 111 bytes each
  struct Case {
    const char* name;
    GUID container;
    GUID format;
    int tolerance;
  };
  for (const Case& c : {Case{"PNG", GUID_ContainerFormatPng, GUID_WICPixelFormat24bppBGR, 0},
                        Case{"PNG with alpha", GUID_ContainerFormatPng, GUID_WICPixelFormat32bppBGRA, 0},
                        Case{"BMP", GUID_ContainerFormatBmp, GUID_WICPixelFormat24bppBGR, 0},
                        Case{"TIFF", GUID_ContainerFormatTiff, GUID_WICPixelFormat24bppBGR, 0},
                        Case{"JPEG", GUID_ContainerFormatJpeg, GUID_WICPixelFormat24bppBGR, 40}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Encode(c.container, pattern, c.format);
    ASSERT_FALSE(bytes.empty()) << "the system has no " << c.name << " encoder";
    const auto decoded = platform::DecodeImage(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Width(), 37);
    EXPECT_EQ(decoded->Height(), 23);
    EXPECT_LE(LargestDifference(*decoded, pattern), c.tolerance);
  }
}

// PNG files of the kinds other programs write and the imaging component's encoder does not
// (palette, grey, 16 bits a sample), put together by hand: stored deflate blocks need no
// compressor.
namespace png {

std::uint32_t Crc(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void Big32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  Big32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = type + data;
  out += typed;
  Big32(out, Crc(typed));
}

std::string Zlib(const std::string& raw) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  do {
    const std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
    out.push_back(at + length == raw.size() ? 1 : 0);
    for (const std::uint16_t half : {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(~length)}) {
      out.push_back(static_cast<char>(half & 0xFF));
      out.push_back(static_cast<char>(half >> 8));
    }
    out.append(raw, at, length);
    at += length;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) a = (a + static_cast<std::uint8_t>(c)) % 65521, b = (b + a) % 65521;
  Big32(out, b << 16 | a);
  return out;
}

// Colour types: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA.
int Channels(int colourType) { return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1; }

// `sample(x, y, channel)` gives each sample at `depth` bits; `plte` and `trns` are written
// when not empty.
template <typename Sample>
std::string Write(int width, int height, int colourType, int depth, const std::string& plte, const std::string& trns,
                  Sample sample) {
  std::string raw;
  const int channels = Channels(colourType);
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    std::uint32_t bits = 0;
    int held = 0;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const unsigned value = sample(x, y, c);
        if (depth == 16) {
          raw.push_back(static_cast<char>(value >> 8));
          raw.push_back(static_cast<char>(value & 0xFF));
          continue;
        }
        bits = (bits << depth) | value, held += depth;
        if (held == 8) raw.push_back(static_cast<char>(bits)), bits = 0, held = 0;
      }
    }
    if (held > 0) raw.push_back(static_cast<char>(bits << (8 - held)));
  }
  std::string header;
  Big32(header, static_cast<std::uint32_t>(width));
  Big32(header, static_cast<std::uint32_t>(height));
  header += {static_cast<char>(depth), static_cast<char>(colourType), 0, 0, 0};
  std::string out("\x89PNG\r\n\x1A\n", 8);
  Chunk(out, "IHDR", header);
  if (!plte.empty()) Chunk(out, "PLTE", plte);
  if (!trns.empty()) Chunk(out, "tRNS", trns);
  Chunk(out, "IDAT", Zlib(raw));
  Chunk(out, "IEND", "");
  return out;
}

}  // namespace png

// A one-colour picture as ImageMagick and PNG optimisers write it (a one-entry palette, one
// bit a pixel) was refused under Wine while the same picture in RGB showed: Wine converts
// no palette picture straight to 24 bits. Each kind here decodes to the colours it holds,
// alpha dropped.
TEST(MediaCodecWindowsTest, PngsOfEveryKindDecodeToTheirColours) {
  constexpr int kWidth = 13, kHeight = 7;  // rows that end inside a byte at one bit a pixel
  // The picture every case shows, red-green-blue: its samples are written from this.
  const auto rgb = [](int x, int y, int c) { return static_cast<unsigned>((x * 19 + y * 37 + c * 71) % 256); };
  const auto grey = [](int x, int y) { return static_cast<unsigned>((x * 19 + y * 23) % 256); };
  // A palette of 256 colours whose index i holds rgb(i % 13, i / 13).
  std::string palette256;
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) palette256.push_back(static_cast<char>(rgb(i % 13, i / 13, c)));
  }
  const auto index = [](int x, int y) { return static_cast<unsigned>((x + y * 13) % 256); };
  const std::string two("\x10\x20\x30\xF0\xE0\xD0", 6);
  struct Case {
    const char* name;
    std::string bytes;
    std::function<std::array<unsigned, 3>(int, int)> expected;  // red, green, blue
  };
  const auto asRgb = [&](int x, int y) { return std::array{rgb(x, y, 0), rgb(x, y, 1), rgb(x, y, 2)}; };
  const auto asGrey = [&](int x, int y) { return std::array{grey(x, y), grey(x, y), grey(x, y)}; };
  const Case cases[] = {
      {"palette, 1 bit, one colour", png::Write(kWidth, kHeight, 3, 1, "\x1E\x78\xC8", "", [](int, int, int) { return 0u; }),
       [](int, int) { return std::array{0x1Eu, 0x78u, 0xC8u}; }},
      {"palette, 1 bit, two colours", png::Write(kWidth, kHeight, 3, 1, two, "", [](int x, int y, int) { return (x + y) & 1u; }),
       [](int x, int y) { return (x + y) & 1 ? std::array{0xF0u, 0xE0u, 0xD0u} : std::array{0x10u, 0x20u, 0x30u}; }},
      {"palette, 8 bits", png::Write(kWidth, kHeight, 3, 8, palette256, "", [&](int x, int y, int) { return index(x, y); }),
       [&](int x, int y) { return asRgb(x, y); }},
      {"palette, 8 bits, with transparency",
       png::Write(kWidth, kHeight, 3, 8, palette256, std::string(40, '\x80'), [&](int x, int y, int) { return index(x, y); }),
       [&](int x, int y) { return asRgb(x, y); }},
      {"grey, 1 bit", png::Write(kWidth, kHeight, 0, 1, "", "", [](int x, int y, int) { return (x ^ y) & 1u; }),
       [](int x, int y) { return (x ^ y) & 1 ? std::array{255u, 255u, 255u} : std::array{0u, 0u, 0u}; }},
      {"grey, 8 bits", png::Write(kWidth, kHeight, 0, 8, "", "", [&](int x, int y, int) { return grey(x, y); }), asGrey},
      {"grey, 16 bits", png::Write(kWidth, kHeight, 0, 16, "", "", [&](int x, int y, int) { return grey(x, y) * 257; }),
       asGrey},
      {"grey and alpha, 8 bits",
       png::Write(kWidth, kHeight, 4, 8, "", "", [&](int x, int y, int c) { return c == 0 ? grey(x, y) : 40u + x; }),
       asGrey},
      {"RGB, 16 bits", png::Write(kWidth, kHeight, 2, 16, "", "", [&](int x, int y, int c) { return rgb(x, y, c) * 257; }),
       asRgb},
      {"RGBA, 8 bits",
       png::Write(kWidth, kHeight, 6, 8, "", "", [&](int x, int y, int c) { return c < 3 ? rgb(x, y, c) : 255u - x * 9; }),
       asRgb},
      {"RGBA, 16 bits",
       png::Write(kWidth, kHeight, 6, 16, "", "",
                  [&](int x, int y, int c) { return c < 3 ? rgb(x, y, c) * 257 : 60000u - y * 999; }),
       asRgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = platform::DecodeImage(c.bytes);
    if (!decoded) {
      ADD_FAILURE() << "refused";
      continue;
    }
    ASSERT_EQ(decoded->Width(), kWidth);
    ASSERT_EQ(decoded->Height(), kHeight);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* p = decoded->Row(y) + x * 3;
        const auto [red, green, blue] = c.expected(x, y);
        if (unsigned{p[2]} != red || unsigned{p[1]} != green || unsigned{p[0]} != blue) {
          if (++wrong <= 3) {
            ADD_FAILURE() << "at " << x << "," << y << ": " << int{p[2]} << " " << int{p[1]} << " " << int{p[0]}
                          << " instead of " << red << " " << green << " " << blue;
          }
        }
      }
    }
  }
}

// Whether the imaging component itself reads the EXIF orientation of `jpeg`.
bool ReadsOrientation(const std::string& jpeg) {
  IWICImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory)))) {
    return false;
  }
  bool read = false;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICMetadataQueryReader* metadata = nullptr;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(jpeg.data())),
                                             static_cast<DWORD>(jpeg.size()))) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetMetadataQueryReader(&metadata)) &&
      SUCCEEDED(metadata->GetMetadataByName(L"/app1/ifd/{ushort=274}", &value))) {
    read = value.vt == VT_UI2 && value.uiVal == 6;
  }
  PropVariantClear(&value);
  for (IUnknown* object : std::initializer_list<IUnknown*>{metadata, frame, decoder, stream, factory}) {
    if (object != nullptr) object->Release();
  }
  return read;
}

TEST(MediaCodecWindowsTest, CameraPicturesAreTurnedUpright) {
  const platform::Image pattern = Pattern(37, 23);
  const std::string jpeg = Encode(GUID_ContainerFormatJpeg, pattern, GUID_WICPixelFormat24bppBGR);
  ASSERT_GT(jpeg.size(), 2u);
  // An EXIF block right after the start marker: one IFD entry, orientation (274) = 6, held
  // turned a quarter to the left, shown turned a quarter clockwise.
  const std::string exif("\xFF\xE1\x00\x22" "Exif\0\0" "II\x2A\0\x08\0\0\0" "\x01\0"
                         "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0" "\0\0\0\0", 36);
  const std::string camera = jpeg.substr(0, 2) + exif + jpeg.substr(2);
  if (!ReadsOrientation(camera)) GTEST_SKIP() << "this system's JPEG decoder gives no EXIF orientation (Wine)";
  const auto turned = platform::DecodeImage(camera);
  ASSERT_TRUE(turned);
  ASSERT_EQ(turned->Width(), 23);
  ASSERT_EQ(turned->Height(), 37);
  // The top-left corner shows the picture's bottom-left one: x 0, y 22.
  EXPECT_NEAR(turned->Row(0)[0], 0, 24);
  EXPECT_NEAR(turned->Row(0)[1], 22 * 11, 24);
  // The top-right corner shows its top-left one.
  EXPECT_NEAR(turned->Row(0)[22 * 3 + 1], 0, 24);
}

TEST(MediaCodecWindowsTest, PicturesThatDoNotDecodeGiveNothing) {
  const std::string png = Encode(GUID_ContainerFormatPng, Pattern(16, 16), GUID_WICPixelFormat24bppBGR);
  ASSERT_FALSE(png.empty());
  for (const std::string& bytes : {std::string(), std::string("not a picture at all"), png.substr(0, 40),
                                   std::string(4096, '\xFF')}) {
    EXPECT_FALSE(platform::DecodeImage(bytes)) << bytes.size();
  }
}

// The bilinear rule computed plainly, in double precision.
platform::Image Reference(const platform::Image& source, int width, int height) {
  platform::Image out(width, height);
  const auto at = [](int i, int from, int to, int& first, double& fraction) {
    const double position = (i + 0.5) * from / to - 0.5;
    first = static_cast<int>(std::floor(position));
    fraction = position - first;
    if (first < 0) first = 0, fraction = 0;
    if (first >= from - 1) first = from - 1, fraction = 0;
  };
  for (int y = 0; y < height; ++y) {
    int sy;
    double fy;
    at(y, source.Height(), height, sy, fy);
    const int sy1 = std::min(sy + 1, source.Height() - 1);
    for (int x = 0; x < width; ++x) {
      int sx;
      double fx;
      at(x, source.Width(), width, sx, fx);
      const int sx1 = std::min(sx + 1, source.Width() - 1);
      for (int c = 0; c < 3; ++c) {
        const double top = source.Row(sy)[sx * 3 + c] * (1 - fx) + source.Row(sy)[sx1 * 3 + c] * fx;
        const double bottom = source.Row(sy1)[sx * 3 + c] * (1 - fx) + source.Row(sy1)[sx1 * 3 + c] * fx;
        out.Row(y)[x * 3 + c] = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return out;
}

TEST(MediaCodecWindowsTest, ScalingIsBilinearAndReadsRowsByTheirStride) {
  const platform::Image pattern = Pattern(30, 20);
  // The same picture inside wider rows: only the stride differs.
  platform::Image wide(41, 20);
  for (int y = 0; y < 20; ++y) std::memcpy(wide.Row(y), pattern.Row(y), 30 * 3);
  const platform::BgrImage strided{wide.Data(), 30, 20, wide.Stride()};
  for (const auto& [width, height] : {std::pair{61, 47}, std::pair{13, 9}, std::pair{30, 20}, std::pair{1, 1}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    platform::Image scaled;
    ASSERT_TRUE(platform::ScaleImage(strided, width, height, scaled));
    EXPECT_LE(LargestDifference(scaled, Reference(pattern, width, height)), 1);
    // The target's pixels are reused when it has the size already.
    const std::uint8_t* pixels = scaled.Data();
    ASSERT_TRUE(platform::ScaleImage(pattern.View(), width, height, scaled));
    EXPECT_EQ(scaled.Data(), pixels);
  }
  platform::Image untouched;
  EXPECT_FALSE(platform::ScaleImage(pattern.View(), 0, 10, untouched));
  EXPECT_FALSE(platform::ScaleImage(platform::BgrImage{}, 10, 10, untouched));
}

TEST(MediaCodecWindowsTest, FramesRoundTripThroughTheKeptFile) {
  test::TempDir folder;
  const auto file = folder.path() / "monitor0.avi";
  {
    auto writer = platform::CreateVideo(file, 24, 64, 48);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 30; ++i) {
      platform::Image frame(64, 48);
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
          std::uint8_t* p = frame.Row(y) + x * 3;
          p[0] = 200, p[1] = 90, p[2] = static_cast<std::uint8_t>(10 + i * 5);
        }
      }
      ASSERT_TRUE(writer->Write(frame.View()));
    }
    EXPECT_FALSE(writer->Write(Pattern(10, 10).View()));  // not the writer's size
  }
  // A RIFF AVI of Motion-JPEG frames, as any player reads it.
  std::ifstream in(file, std::ios::binary);
  std::string head(12, '\0');
  in.read(head.data(), 12);
  EXPECT_EQ(head.substr(0, 4), "RIFF");
  EXPECT_EQ(head.substr(8, 4), "AVI ");

  auto reader = platform::OpenVideo(file);
  ASSERT_TRUE(reader);
  EXPECT_DOUBLE_EQ(reader->FramesPerSecond(), 24);
  EXPECT_EQ(reader->Width(), 64);
  EXPECT_EQ(reader->Height(), 48);
  EXPECT_EQ(reader->FrameCount(), 30);
  platform::Image frame;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(reader->Position(), i);
      ASSERT_TRUE(reader->Read(frame)) << i;
      const std::uint8_t* p = frame.Row(24) + 32 * 3;
      EXPECT_NEAR(p[0], 200, 6);
      EXPECT_NEAR(p[1], 90, 6);
      EXPECT_NEAR(p[2], 10 + i * 5, 6) << i;
    }
    EXPECT_FALSE(reader->Read(frame));  // the end: the position equals the count
    EXPECT_EQ(reader->Position(), reader->FrameCount());
    ASSERT_TRUE(reader->Rewind());
  }
}

TEST(MediaCodecWindowsTest, VideosThatCannotBeOpenedGiveNothing) {
  test::TempDir folder;
  EXPECT_FALSE(platform::OpenVideo(folder.path() / "missing.mp4"));
  const auto garbage = folder.path() / "garbage.avi";
  std::ofstream(garbage, std::ios::binary) << "RIFF\x10\0\0\0AVI LIST" << std::string(100, '\x7F');
  EXPECT_FALSE(platform::OpenVideo(garbage));
  EXPECT_FALSE(platform::CreateVideo(folder.path() / "no-such-folder" / "x.avi", 30, 64, 48));
  EXPECT_FALSE(platform::CreateVideo(folder.path() / "zero.avi", 30, 0, 48));
  EXPECT_FALSE(platform::CreateVideo(folder.path() / "rate.avi", 0, 64, 48));
}

// Media Foundation reads what the system decodes: here our own kept file, through it alone.
// Wine decodes through GStreamer, whose plugins the build machine lacks: there the test
// says so instead of passing.
TEST(MediaCodecWindowsTest, MediaFoundationReadsASourceWhereTheSystemDecodesIt) {
  test::TempDir folder;
  const auto file = folder.path() / "source.avi";
  {
    auto writer = platform::CreateVideo(file, 25, 32, 16);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->Write(Pattern(32, 16).View()));
  }
  auto reader = platform::win32::OpenMediaFoundationVideo(file);
  if (!reader) GTEST_SKIP() << "this system's Media Foundation does not decode Motion-JPEG AVI (Wine: no GStreamer plugins)";
  EXPECT_EQ(reader->Width(), 32);
  EXPECT_EQ(reader->Height(), 16);
  EXPECT_NEAR(reader->FramesPerSecond(), 25, 0.01);
  platform::Image frame;
  int frames = 0;
  while (frames < 10 && reader->Read(frame)) {
    ++frames;
    EXPECT_LE(LargestDifference(frame, Pattern(32, 16)), 40);
  }
  EXPECT_EQ(frames, 5);
  ASSERT_TRUE(reader->Rewind());
  EXPECT_TRUE(reader->Read(frame));
}

}  // namespace
}  // namespace quor
