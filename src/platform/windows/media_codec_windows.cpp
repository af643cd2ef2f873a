// The media codec on Windows. Pictures are decoded by the Windows Imaging Component; scaling
// is our own bilinear interpolation (pixel centres, clamped edges, 11-bit weights: the same
// rule as the Linux build's scaler). Videos are read by Media Foundation's source reader
// with its video processor (RGB32 out), loaded from the system folder at run time, so a
// Windows without it (the "N" editions) only loses videos.
//
// Windows has no XVID encoder, so the kept file is a Motion-JPEG AVI (each frame a JPEG
// made by the imaging component's encoder, an index at the end), which we read back
// ourselves: the second pass needs nothing beyond what decodes pictures.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "common/debug_log.h"
#include "platform/media_codec.h"
#include "platform/windows/media_codec_windows.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

// A COM interface pointer, released once.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  T** Out() {
    Reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The imaging component's objects are free-threaded; the process keeps the multithreaded
// apartment alive, so any thread of ours (none of which initialises COM for this) may use them.
bool EnsureCom() {
  static const bool ready = [] {
    CO_MTA_USAGE_COOKIE cookie = nullptr;  // kept for the process's life
    const HRESULT result = ::CoIncrementMTAUsage(&cookie);
    if (FAILED(result)) DebugLogF("CoIncrementMTAUsage failed: {:#x}\n", static_cast<unsigned long>(result));
    return SUCCEEDED(result);
  }();
  return ready;
}

Com<IWICImagingFactory> Factory() {
  Com<IWICImagingFactory> factory;
  if (!EnsureCom()) return factory;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.Out())))) {
    factory.Reset();
  }
  return factory;
}

// Pictures larger than this are refused here too, whatever called us (2^27 pixels).
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 27;

// How a camera's picture was held (EXIF orientation), as the turn that shows it upright: the
// Linux build's decoder applies it too.
WICBitmapTransformOptions Orientation(IWICBitmapFrameDecode* frame) {
  Com<IWICMetadataQueryReader> metadata;
  if (FAILED(frame->GetMetadataQueryReader(metadata.Out()))) return WICBitmapTransformRotate0;
  PROPVARIANT value;
  ::PropVariantInit(&value);
  int options = WICBitmapTransformRotate0;
  if (SUCCEEDED(metadata->GetMetadataByName(L"/app1/ifd/{ushort=274}", &value)) && value.vt == VT_UI2) {
    switch (value.uiVal) {
      case 2: options = WICBitmapTransformFlipHorizontal; break;
      case 3: options = WICBitmapTransformRotate180; break;
      case 4: options = WICBitmapTransformFlipVertical; break;
      case 5: options = WICBitmapTransformRotate90 | WICBitmapTransformFlipHorizontal; break;
      case 6: options = WICBitmapTransformRotate90; break;
      case 7: options = WICBitmapTransformRotate270 | WICBitmapTransformFlipHorizontal; break;
      case 8: options = WICBitmapTransformRotate270; break;
      default: break;
    }
  }
  ::PropVariantClear(&value);
  return static_cast<WICBitmapTransformOptions>(options);
}

// Decoders hand out pixels in their file's own format (indexed, grey, 16 bits a sample...).
// 32-bit BGRA is the one target the imaging component converts every format to, Wine's
// included: its converter refuses many of them (the palette ones among them) straight to
// 24-bit, so those go through BGRA and lose their alpha here. What already is 24-bit BGR
// (JPEG, the kept file's frames, most RGB pictures) is copied as it is.
Com<IWICBitmapSource> AsBgrOrBgra(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame, bool& bgra) {
  Com<IWICBitmapSource> out;
  WICPixelFormatGUID format{};
  if (FAILED(frame->GetPixelFormat(&format))) return out;
  if (format == GUID_WICPixelFormat24bppBGR) {
    bgra = false;
    frame->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void**>(out.Out()));
    return out;
  }
  // An indexed picture's colours come with the frame; handing them over spares a converter
  // that does not ask the frame for them.
  Com<IWICPalette> palette;
  if (SUCCEEDED(factory->CreatePalette(palette.Out())) && FAILED(frame->CopyPalette(palette.Get()))) palette.Reset();
  Com<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.Out())) ||
      FAILED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, palette.Get(), 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return out;
  }
  bgra = true;
  converter->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void**>(out.Out()));
  return out;
}

// Decodes the first frame of an encoded picture as blue-green-red into `target` (whose
// pixels are reused when the size matches).
bool DecodeInto(IWICImagingFactory* factory, const std::uint8_t* bytes, std::size_t size, Image& target) {
  if (size == 0 || size > std::numeric_limits<DWORD>::max()) return false;
  Com<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.Out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes), static_cast<DWORD>(size)))) {
    return false;
  }
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Out())) ||
      FAILED(decoder->GetFrame(0, frame.Out()))) {
    return false;
  }
  bool bgra = false;
  Com<IWICBitmapSource> pixels = AsBgrOrBgra(factory, frame.Get(), bgra);
  if (!pixels) return false;
  // Turned after the conversion: the turn then never meets a palette.
  IWICBitmapSource* source = pixels.Get();
  Com<IWICBitmapFlipRotator> upright;
  if (const WICBitmapTransformOptions turn = Orientation(frame.Get()); turn != WICBitmapTransformRotate0) {
    if (SUCCEEDED(factory->CreateBitmapFlipRotator(upright.Out())) && SUCCEEDED(upright->Initialize(pixels.Get(), turn))) {
      source = upright.Get();
    }
  }
  UINT width = 0, height = 0;
  if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0 ||
      width > static_cast<UINT>(std::numeric_limits<int>::max() / 4) ||
      static_cast<std::uint64_t>(width) * height > kMaxPixels) {
    return false;
  }
  if (target.Width() != static_cast<int>(width) || target.Height() != static_cast<int>(height) || target.Empty() ||
      target.BytesPerPixel() != 3) {
    target = Image(static_cast<int>(width), static_cast<int>(height));
  }
  const std::size_t stride = target.Stride();
  if (!bgra) {
    // The whole picture is below 4 GiB (the pixel bound), so one copy does.
    return SUCCEEDED(source->CopyPixels(nullptr, static_cast<UINT>(stride),
                                        static_cast<UINT>(stride * static_cast<std::size_t>(height)), target.Data()));
  }
  // Four bytes a pixel, a band of rows at a time: the picture is held once, at three.
  const std::size_t bandStride = static_cast<std::size_t>(width) * 4;
  const UINT bandRows = static_cast<UINT>(std::clamp<std::size_t>((std::size_t{4} << 20) / bandStride, 1, height));
  std::vector<BYTE> band(bandStride * bandRows);
  for (UINT top = 0; top < height; top += bandRows) {
    const UINT rows = std::min(bandRows, height - top);
    const WICRect area{0, static_cast<INT>(top), static_cast<INT>(width), static_cast<INT>(rows)};
    if (FAILED(source->CopyPixels(&area, static_cast<UINT>(bandStride), static_cast<UINT>(bandStride * rows),
                                  band.data()))) {
      return false;
    }
    for (UINT y = 0; y < rows; ++y) {
      const BYTE* in = band.data() + bandStride * y;
      std::uint8_t* out = target.Row(static_cast<int>(top + y));
      for (UINT x = 0; x < width; ++x, in += 4, out += 3) out[0] = in[0], out[1] = in[1], out[2] = in[2];
    }
  }
  return true;
}

// ---- bilinear scaling ----------------------------------------------------------------

constexpr int kWeightBits = 11;
constexpr int kOne = 1 << kWeightBits;

struct Tap {
  int first;   // source index of the left (upper) neighbour
  int weight;  // of the right (lower) neighbour, 0 .. kOne
};

// Each target pixel's centre mapped onto the source; beyond the edges, the edge pixel.
std::vector<Tap> Taps(int source, int target) {
  std::vector<Tap> taps(static_cast<std::size_t>(target));
  const double scale = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double at = (i + 0.5) * scale - 0.5;
    int first = static_cast<int>(std::floor(at));
    double fraction = at - first;
    if (first < 0) {
      first = 0;
      fraction = 0;
    }
    if (first >= source - 1) {
      first = source - 1;
      fraction = 0;
    }
    taps[static_cast<std::size_t>(i)] = {first, static_cast<int>(std::lround(fraction * kOne))};
  }
  return taps;
}

void ScaleRows(const BgrImage& source, int width, int height, Image& target) {
  const std::vector<Tap> columns = Taps(source.width, width);
  const std::vector<Tap> rows = Taps(source.height, height);
  // Two source rows interpolated across, kept while consecutive target rows share them.
  std::vector<int> upper(static_cast<std::size_t>(width) * 3), lower(upper.size());
  int upperRow = -1, lowerRow = -1;
  const auto across = [&](int row, std::vector<int>& out) {
    const std::uint8_t* line = source.data + static_cast<std::size_t>(row) * source.stride;
    for (int x = 0; x < width; ++x) {
      const Tap& tap = columns[static_cast<std::size_t>(x)];
      const std::uint8_t* a = line + static_cast<std::size_t>(tap.first) * 3;
      const std::uint8_t* b = tap.first + 1 < source.width ? a + 3 : a;
      for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(x) * 3 + c] = a[c] * (kOne - tap.weight) + b[c] * tap.weight;
    }
  };
  for (int y = 0; y < height; ++y) {
    const Tap& tap = rows[static_cast<std::size_t>(y)];
    const int next = std::min(tap.first + 1, source.height - 1);
    if (upperRow != tap.first) {
      if (lowerRow == tap.first) {
        std::swap(upper, lower);
        std::swap(upperRow, lowerRow);
      } else {
        across(tap.first, upper);
        upperRow = tap.first;
      }
    }
    if (lowerRow != next) {
      across(next, lower);
      lowerRow = next;
    }
    std::uint8_t* out = target.Row(y);
    const long long wa = kOne - tap.weight, wb = tap.weight;
    constexpr long long kRound = 1LL << (2 * kWeightBits - 1);
    for (std::size_t i = 0; i < upper.size(); ++i) {
      out[i] = static_cast<std::uint8_t>((upper[i] * wa + lower[i] * wb + kRound) >> (2 * kWeightBits));
    }
  }
}

// ---- the kept file: Motion-JPEG in AVI -------------------------------------------------

constexpr std::uint32_t FourCc(const char (&c)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(c[0])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c[3])) << 24;
}

void Put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The RIFF size field is 32 bits: the file stops growing a little before 4 GiB.
constexpr std::uint64_t kMaxAviBytes = 0xFFFFFFFFull - 64 * 1024 * 1024;

class MjpegWriter final : public VideoWriter {
 public:
  bool Open(const std::filesystem::path& path, double framesPerSecond, int width, int height) {
    factory_ = Factory();
    if (!factory_) return false;
    width_ = width;
    height_ = height;
    rate_ = static_cast<std::uint32_t>(std::clamp(std::lround(framesPerSecond * 1000), 1L, 1000L * 1000));
    file_.open(path, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!file_) return false;
    const std::string header = Header(0);
    file_.write(header.data(), static_cast<std::streamsize>(header.size()));
    moviStart_ = header.size() - 4;  // the 'movi' type, where index offsets count from
    written_ = header.size();
    return static_cast<bool>(file_);
  }

  ~MjpegWriter() override {
    if (!file_.is_open()) return;
    // The index, then the sizes and counts the header left open.
    std::string index;
    Put32(index, FourCc("idx1"));
    Put32(index, static_cast<std::uint32_t>(frames_.size() * 16));
    for (const auto& [offset, size] : frames_) {
      Put32(index, FourCc("00dc"));
      Put32(index, 0x10);  // a key frame: every JPEG stands alone
      Put32(index, offset);
      Put32(index, size);
    }
    file_.write(index.data(), static_cast<std::streamsize>(index.size()));
    const std::uint64_t total = written_ + index.size();
    const std::string header = Header(written_ - (moviStart_ + 4), total);
    file_.seekp(0);
    file_.write(header.data(), static_cast<std::streamsize>(header.size()));
    file_.close();
  }

  bool Write(const BgrImage& frame) override {
    // Three bytes a pixel: the desktop here asks for no other.
    if (!file_ || frame.data == nullptr || frame.bytesPerPixel != 3 || frame.width != width_ ||
        frame.height != height_) {
      return false;
    }
    std::string jpeg;
    if (!Encode(frame, jpeg)) return false;
    const std::uint64_t chunk = 8 + jpeg.size() + (jpeg.size() & 1);
    if (written_ + chunk + (frames_.size() + 1) * 16 + 8 > kMaxAviBytes) return false;
    std::string head;
    Put32(head, FourCc("00dc"));
    Put32(head, static_cast<std::uint32_t>(jpeg.size()));
    frames_.emplace_back(static_cast<std::uint32_t>(written_ - moviStart_), static_cast<std::uint32_t>(jpeg.size()));
    if (jpeg.size() & 1) jpeg.push_back('\0');
    file_.write(head.data(), 8);
    file_.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    written_ += chunk;
    return static_cast<bool>(file_);
  }

 private:
  // Everything up to and including the 'movi' list's type; `moviBytes` and `total` are 0
  // until the end is known.
  std::string Header(std::uint64_t moviBytes, std::uint64_t total = 0) const {
    const auto frames = static_cast<std::uint32_t>(frames_.size());
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(width_) * static_cast<std::uint32_t>(height_) * 3;
    std::string strl;
    Put32(strl, FourCc("strh"));
    Put32(strl, 56);
    Put32(strl, FourCc("vids"));
    Put32(strl, FourCc("MJPG"));
    Put32(strl, 0);                              // flags
    Put32(strl, 0);                              // priority, language
    Put32(strl, 0);                              // initial frames
    Put32(strl, 1000);                           // scale
    Put32(strl, rate_);                          // rate: frames per second is rate / scale
    Put32(strl, 0);                              // start
    Put32(strl, frames);                         // length
    Put32(strl, frameBytes);                     // suggested buffer size
    Put32(strl, 0xFFFFFFFF);                     // quality: default
    Put32(strl, 0);                              // sample size: varies
    Put16(strl, 0), Put16(strl, 0), Put16(strl, static_cast<std::uint16_t>(width_)),
        Put16(strl, static_cast<std::uint16_t>(height_));
    Put32(strl, FourCc("strf"));
    Put32(strl, 40);
    Put32(strl, 40);
    Put32(strl, static_cast<std::uint32_t>(width_));
    Put32(strl, static_cast<std::uint32_t>(height_));
    Put16(strl, 1);
    Put16(strl, 24);
    Put32(strl, FourCc("MJPG"));
    Put32(strl, frameBytes);
    Put32(strl, 0), Put32(strl, 0), Put32(strl, 0), Put32(strl, 0);

    std::string hdrl;
    Put32(hdrl, FourCc("avih"));
    Put32(hdrl, 56);
    Put32(hdrl, static_cast<std::uint32_t>(std::llround(1e9 / rate_)));  // microseconds a frame
    Put32(hdrl, 0);
    Put32(hdrl, 0);
    Put32(hdrl, 0x10);  // has an index
    Put32(hdrl, frames);
    Put32(hdrl, 0);
    Put32(hdrl, 1);  // one stream
    Put32(hdrl, frameBytes);
    Put32(hdrl, static_cast<std::uint32_t>(width_));
    Put32(hdrl, static_cast<std::uint32_t>(height_));
    Put32(hdrl, 0), Put32(hdrl, 0), Put32(hdrl, 0), Put32(hdrl, 0);
    Put32(hdrl, FourCc("LIST"));
    Put32(hdrl, static_cast<std::uint32_t>(4 + strl.size()));
    Put32(hdrl, FourCc("strl"));
    hdrl += strl;

    std::string out;
    Put32(out, FourCc("RIFF"));
    Put32(out, static_cast<std::uint32_t>(total >= 8 ? total - 8 : 0));
    Put32(out, FourCc("AVI "));
    Put32(out, FourCc("LIST"));
    Put32(out, static_cast<std::uint32_t>(4 + hdrl.size()));
    Put32(out, FourCc("hdrl"));
    out += hdrl;
    Put32(out, FourCc("LIST"));
    Put32(out, static_cast<std::uint32_t>(4 + moviBytes));
    Put32(out, FourCc("movi"));
    return out;
  }

  bool Encode(const BgrImage& frame, std::string& out) {
    Com<IStream> stream;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()))) return false;
    Com<IWICBitmapEncoder> encoder;
    Com<IWICBitmapFrameEncode> target;
    Com<IPropertyBag2> options;
    if (FAILED(factory_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Out())) ||
        FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(target.Out(), options.Out()))) {
      return false;
    }
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT quality;
    ::VariantInit(&quality);
    quality.vt = VT_R4;
    quality.fltVal = 0.9f;
    options->Write(1, &option, &quality);  // an encoder without the option keeps its default
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (FAILED(target->Initialize(options.Get())) ||
        FAILED(target->SetSize(static_cast<UINT>(frame.width), static_cast<UINT>(frame.height))) ||
        FAILED(target->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR ||
        FAILED(target->WritePixels(static_cast<UINT>(frame.height), static_cast<UINT>(frame.stride),
                                   static_cast<UINT>(frame.stride * static_cast<std::size_t>(frame.height)),
                                   const_cast<BYTE*>(frame.data))) ||
        FAILED(target->Commit()) || FAILED(encoder->Commit())) {
      return false;
    }
    ULARGE_INTEGER end{};
    if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &end))) return false;
    HGLOBAL memory = nullptr;
    if (FAILED(::GetHGlobalFromStream(stream.Get(), &memory))) return false;
    const void* bytes = ::GlobalLock(memory);
    if (bytes == nullptr) return false;
    out.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(end.QuadPart));
    ::GlobalUnlock(memory);
    return true;
  }

  Com<IWICImagingFactory> factory_;
  std::ofstream file_;
  int width_ = 0;
  int height_ = 0;
  std::uint32_t rate_ = 30000;
  std::uint64_t moviStart_ = 0;
  std::uint64_t written_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames_;  // offset from 'movi', size
};

// Reads a Motion-JPEG AVI (ours, or a source in that format) through its index.
class MjpegReader final : public VideoReader {
 public:
  // False when the file is no Motion-JPEG AVI we can read (another reader may open it).
  bool Open(const std::filesystem::path& path) {
    file_.open(path, std::ios::binary);
    if (!file_) return false;
    file_.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(file_.tellg());
    if (size < 12 || size > 0xFFFFFFFFull + 8) return false;
    std::uint8_t head[12];
    if (!ReadAt(0, head, 12) || Get32(head) != FourCc("RIFF") || Get32(head + 8) != FourCc("AVI ")) return false;
    const std::uint64_t end = std::min<std::uint64_t>(size, 8ull + Get32(head + 4));
    std::uint64_t movi = 0, moviEnd = 0;
    bool mjpeg = false;
    std::uint32_t scale = 0, rate = 0;
    // The top-level chunks, then the lists we need.
    for (std::uint64_t at = 12; at + 8 <= end;) {
      std::uint8_t chunk[12];
      if (!ReadAt(at, chunk, 12)) break;
      const std::uint32_t id = Get32(chunk), length = Get32(chunk + 4);
      const std::uint64_t next = at + 8 + length + (length & 1);
      if (next > end) break;
      if (id == FourCc("LIST") && Get32(chunk + 8) == FourCc("hdrl") && length <= 64 * 1024) {
        std::vector<std::uint8_t> hdrl(length);
        if (!ReadAt(at + 8, hdrl.data(), length)) return false;
        ReadHeaders(hdrl, mjpeg, scale, rate);
      } else if (id == FourCc("LIST") && Get32(chunk + 8) == FourCc("movi")) {
        movi = at + 8;  // index offsets count from the 'movi' type
        moviEnd = next;
      } else if (id == FourCc("idx1") && movi != 0 && length / 16 <= size / 16) {
        std::vector<std::uint8_t> index(length - length % 16);
        if (!ReadAt(at + 8, index.data(), index.size())) return false;
        for (std::size_t i = 0; i + 16 <= index.size(); i += 16) {
          const std::uint32_t ckid = Get32(&index[i]);
          if ((ckid & 0xFFFF) != (FourCc("00dc") & 0xFFFF)) continue;  // stream 0 only
          const std::uint64_t offset = movi + Get32(&index[i + 8]) + 8, bytes = Get32(&index[i + 12]);
          if (bytes == 0 || offset + bytes > moviEnd) continue;
          frames_.emplace_back(offset, static_cast<std::uint32_t>(bytes));
        }
      }
      at = next;
    }
    if (!mjpeg || width_ <= 0 || height_ <= 0 || frames_.empty()) return false;
    fps_ = scale > 0 ? static_cast<double>(rate) / scale : 0;
    factory_ = Factory();
    return static_cast<bool>(factory_);
  }

  double FramesPerSecond() const override { return fps_; }
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  std::int64_t FrameCount() const override { return static_cast<std::int64_t>(frames_.size()); }
  std::int64_t Position() const override { return static_cast<std::int64_t>(next_); }

  bool Read(Image& frame) override {
    if (next_ >= frames_.size()) return false;
    const auto [offset, size] = frames_[next_];
    if (size > kMaxFrameBytes) return false;
    bytes_.resize(size);
    if (!ReadAt(offset, bytes_.data(), size)) return false;
    if (!DecodeInto(factory_.Get(), bytes_.data(), bytes_.size(), frame)) return false;
    ++next_;
    return true;
  }

  bool Rewind() override {
    next_ = 0;
    return true;
  }

 private:
  static constexpr std::uint32_t kMaxFrameBytes = 256 * 1024 * 1024;

  bool ReadAt(std::uint64_t at, void* out, std::size_t size) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(at));
    file_.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(file_.gcount()) == size;
  }

  // 'avih' for the size, the first 'strl' for the codec and rate.
  void ReadHeaders(const std::vector<std::uint8_t>& hdrl, bool& mjpeg, std::uint32_t& scale, std::uint32_t& rate) {
    bool firstStream = true;
    for (std::size_t at = 4; at + 8 <= hdrl.size();) {
      const std::uint32_t id = Get32(&hdrl[at]), length = Get32(&hdrl[at + 4]);
      const std::size_t body = at + 8;
      if (length > hdrl.size() - body) return;
      if (id == FourCc("avih") && length >= 40) {
        width_ = static_cast<int>(std::min<std::uint32_t>(Get32(&hdrl[body + 32]), 1 << 16));
        height_ = static_cast<int>(std::min<std::uint32_t>(Get32(&hdrl[body + 36]), 1 << 16));
      } else if (id == FourCc("LIST") && length >= 4 && Get32(&hdrl[body]) == FourCc("strl") && firstStream) {
        firstStream = false;
        for (std::size_t in = body + 4; in + 8 <= body + length;) {
          const std::uint32_t sub = Get32(&hdrl[in]), subLength = Get32(&hdrl[in + 4]);
          if (subLength > body + length - (in + 8)) break;
          const std::uint8_t* p = &hdrl[in + 8];
          if (sub == FourCc("strh") && subLength >= 32) {
            const auto upper = [](std::uint32_t v) { return v & ~0x20202020u; };
            mjpeg = Get32(p) == FourCc("vids") && upper(Get32(p + 4)) == FourCc("MJPG");
            scale = Get32(p + 20);
            rate = Get32(p + 24);
          } else if (sub == FourCc("strf") && subLength >= 20) {
            const auto upper = [](std::uint32_t v) { return v & ~0x20202020u; };
            mjpeg = mjpeg || upper(Get32(p + 16)) == FourCc("MJPG");
          }
          in += 8 + subLength + (subLength & 1);
        }
      }
      at = body + length + (length & 1);
    }
  }

  std::ifstream file_;
  Com<IWICImagingFactory> factory_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> frames_;  // where each JPEG starts, its size
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
  double fps_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// ---- Media Foundation's source reader ----------------------------------------------------

struct MediaFoundation {
  HRESULT(WINAPI* createAttributes)(IMFAttributes**, UINT32) = nullptr;
  HRESULT(WINAPI* createMediaType)(IMFMediaType**) = nullptr;
  HRESULT(WINAPI* createReader)(LPCWSTR, IMFAttributes*, IMFSourceReader**) = nullptr;
  bool ready = false;
};

template <typename F>
F Entry(HMODULE module, const char* name) {
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name))) : nullptr;
}

const MediaFoundation& Mf() {
  static const MediaFoundation mf = [] {
    MediaFoundation m;
    if (!EnsureCom()) return m;
    const HMODULE plat = ::LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE readwrite = ::LoadLibraryExW(L"mfreadwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto startup = Entry<HRESULT(WINAPI*)(ULONG, DWORD)>(plat, "MFStartup");
    m.createAttributes = Entry<decltype(m.createAttributes)>(plat, "MFCreateAttributes");
    m.createMediaType = Entry<decltype(m.createMediaType)>(plat, "MFCreateMediaType");
    m.createReader = Entry<decltype(m.createReader)>(readwrite, "MFCreateSourceReaderFromURL");
    if (!startup || !m.createAttributes || !m.createMediaType || !m.createReader) {
      DebugLog("Media Foundation is not installed: videos cannot be read.\n");
      return m;
    }
    // Started once for the process's life; never shut down while a reader may exist.
    const HRESULT result = startup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(result)) DebugLogF("MFStartup failed: {:#x}\n", static_cast<unsigned long>(result));
    m.ready = SUCCEEDED(result);
    return m;
  }();
  return mf;
}

class MfReader final : public VideoReader {
 public:
  bool Open(const std::filesystem::path& path) {
    const MediaFoundation& mf = Mf();
    if (!mf.ready) return false;
    Com<IMFAttributes> attributes;
    // Hardware decoders where the system has them (the reader falls back to software ones).
    if (FAILED(mf.createAttributes(attributes.Out(), 2)) ||
        FAILED(attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE)) ||
        FAILED(attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, TRUE)) ||
        FAILED(mf.createReader(path.c_str(), attributes.Get(), reader_.Out()))) {
      return false;
    }
    constexpr DWORD kVideo = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    Com<IMFMediaType> wanted;
    if (FAILED(reader_->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE)) ||
        FAILED(reader_->SetStreamSelection(kVideo, TRUE)) || FAILED(mf.createMediaType(wanted.Out())) ||
        FAILED(wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
        FAILED(wanted->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32)) ||
        FAILED(reader_->SetCurrentMediaType(kVideo, nullptr, wanted.Get())) || !ReadFormat()) {
      return false;
    }
    UINT32 numerator = 0, denominator = 0;
    Com<IMFMediaType> current;
    if (SUCCEEDED(reader_->GetCurrentMediaType(kVideo, current.Out())) &&
        SUCCEEDED(MFGetAttributeRatio(current.Get(), MF_MT_FRAME_RATE, &numerator, &denominator)) && denominator != 0) {
      fps_ = static_cast<double>(numerator) / denominator;
    }
    PROPVARIANT duration;
    ::PropVariantInit(&duration);
    if (SUCCEEDED(reader_->GetPresentationAttribute(static_cast<DWORD>(MF_SOURCE_READER_MEDIASOURCE), MF_PD_DURATION,
                                                    &duration)) &&
        duration.vt == VT_UI8 && fps_ > 0) {
      // The container states a duration, not a count: the count is what that lasts.
      frames_ = std::llround(static_cast<double>(duration.uhVal.QuadPart) / 1e7 * fps_);
    }
    ::PropVariantClear(&duration);
    return true;
  }

  double FramesPerSecond() const override { return fps_; }
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  std::int64_t FrameCount() const override { return frames_; }
  std::int64_t Position() const override { return position_; }

  bool Read(Image& frame) override {
    constexpr DWORD kVideo = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    for (int attempt = 0; attempt < 64; ++attempt) {  // gaps in the stream give no sample
      DWORD stream = 0, flags = 0;
      LONGLONG time = 0;
      Com<IMFSample> sample;
      if (FAILED(reader_->ReadSample(kVideo, 0, &stream, &flags, &time, sample.Out()))) return false;
      if ((flags & (MF_SOURCE_READERF_ENDOFSTREAM | MF_SOURCE_READERF_ERROR)) != 0) return false;
      if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0 && !ReadFormat()) return false;
      if (!sample) continue;
      if (!CopySample(sample.Get(), frame)) return false;
      ++position_;
      return true;
    }
    return false;
  }

  bool Rewind() override {
    PROPVARIANT start;
    ::PropVariantInit(&start);
    start.vt = VT_I8;
    start.hVal.QuadPart = 0;
    const bool done = SUCCEEDED(reader_->SetCurrentPosition(GUID_NULL, start));
    if (done) position_ = 0;
    return done;
  }

 private:
  bool ReadFormat() {
    Com<IMFMediaType> current;
    UINT32 width = 0, height = 0;
    if (FAILED(reader_->GetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), current.Out())) ||
        FAILED(MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, &width, &height)) || width == 0 || height == 0 ||
        width > (1u << 16) || height > (1u << 16) || static_cast<std::uint64_t>(width) * height > kMaxPixels) {
      return false;
    }
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    UINT32 stride = 0;
    stride_ = SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) ? static_cast<LONG>(stride)
                                                                             : static_cast<LONG>(width) * 4;
    return true;
  }

  // RGB32 (blue, green, red, unused) into blue-green-red rows from the top.
  bool CopySample(IMFSample* sample, Image& frame) {
    Com<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.Out()))) return false;
    if (frame.Width() != width_ || frame.Height() != height_ || frame.Empty()) frame = Image(width_, height_);
    const auto copy = [&](const BYTE* top, LONG pitch, std::size_t available) {
      const std::size_t need = static_cast<std::size_t>(std::labs(pitch)) * (height_ - 1) + static_cast<std::size_t>(width_) * 4;
      if (std::labs(pitch) < width_ * 4 || available < need) return false;
      for (int y = 0; y < height_; ++y) {
        const BYTE* in = top + static_cast<std::ptrdiff_t>(pitch) * y;
        std::uint8_t* out = frame.Row(y);
        for (int x = 0; x < width_; ++x, in += 4, out += 3) std::memcpy(out, in, 3);
      }
      return true;
    };
    Com<IMF2DBuffer> planar;
    if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(planar.Out())))) {
      BYTE* scan = nullptr;
      LONG pitch = 0;
      if (SUCCEEDED(planar->Lock2D(&scan, &pitch))) {
        // Lock2D gives the top row and the step to the next, upward for bottom-up pictures.
        const bool done = copy(pitch < 0 ? scan + static_cast<std::ptrdiff_t>(pitch) * (height_ - 1) : scan,
                               pitch, static_cast<std::size_t>(std::labs(pitch)) * height_);
        planar->Unlock2D();
        if (done) return true;
      }
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) return false;
    const BYTE* top = stride_ < 0 ? data + static_cast<std::ptrdiff_t>(-stride_) * (height_ - 1) : data;
    const bool done = copy(top, stride_, length);
    buffer->Unlock();
    return done;
  }

  Com<IMFSourceReader> reader_;
  double fps_ = 0;
  int width_ = 0;
  int height_ = 0;
  LONG stride_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace

std::optional<Image> DecodeImage(std::string_view bytes) {
  const Com<IWICImagingFactory> factory = Factory();
  if (!factory) return std::nullopt;
  Image image;
  try {
    if (!DecodeInto(factory.Get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), image)) {
      return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return image;
}

bool ScaleImage(const BgrImage& source, int width, int height, Image& target) {
  if (source.data == nullptr || source.bytesPerPixel != 3 || source.width <= 0 || source.height <= 0 ||
      width <= 0 || height <= 0 || source.stride < static_cast<std::size_t>(source.width) * 3 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels) {
    return false;
  }
  try {
    if (target.Width() != width || target.Height() != height || target.Empty()) target = Image(width, height);
    ScaleRows(source, width, height, target);
  } catch (const std::bad_alloc&) {
    target = Image();
    return false;
  }
  return true;
}

namespace win32 {
std::unique_ptr<VideoReader> OpenMediaFoundationVideo(const std::filesystem::path& path) {
  try {
    auto reader = std::make_unique<MfReader>();
    if (reader->Open(path)) return reader;
  } catch (const std::exception& failure) {
    DebugLogF("Couldn't open the video: {}\n", failure.what());
  }
  return nullptr;
}
}  // namespace win32

// Media Foundation and our Motion-JPEG reader choose their own threads.
std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path& path, Decoding /*decoding*/) {
  try {
    auto kept = std::make_unique<MjpegReader>();
    if (kept->Open(path)) return kept;
  } catch (const std::exception& failure) {
    DebugLogF("Couldn't open the video: {}\n", failure.what());
  }
  return win32::OpenMediaFoundationVideo(path);
}

std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path& path, double framesPerSecond, int width,
                                         int height) {
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || !(framesPerSecond > 0) ||
      !std::isfinite(framesPerSecond)) {
    return nullptr;
  }
  try {
    auto writer = std::make_unique<MjpegWriter>();
    if (writer->Open(path, framesPerSecond, width, height)) return writer;
  } catch (const std::exception& failure) {
    DebugLogF("Couldn't create the video: {}\n", failure.what());
  }
  return nullptr;
}

}  // namespace quor::platform
