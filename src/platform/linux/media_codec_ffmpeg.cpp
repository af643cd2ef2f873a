// The media codec over FFmpeg's own libraries: libavcodec decodes pictures and videos (and
// encodes the kept file), libavformat reads and writes the containers, libswscale converts
// and scales, libyuv turns the first pass's pictures into the encoder's YUV. Nothing else is
// loaded for pictures: the decoders live in libavcodec already.
// Built as the module quor-media.so (see media_codec_module.h); it links nothing of the
// program, and its log lines go through the function the program hands it.
#include "platform/linux/media_codec_module.h"

#ifndef QUOR_MEDIA_BUILD_ID
#error "QUOR_MEDIA_BUILD_ID names the build the program and its media module come from"
#endif

#include <libyuv/convert.h>
#include <png.h>

#include <csetjmp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <libyuv/version.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>


namespace quor::platform {

namespace {

// Owners of FFmpeg's objects.
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct InputFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct BufferFree {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferFree>;

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

MediaCodecLog logLine = nullptr;

void Log(const std::string& line) {
  if (logLine != nullptr) logLine(line);
}

void LogFailure(const char* what, const std::string& why) { Log(std::string(what) + ": " + why + "\n"); }

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// FFmpeg's own lines ("[png @ 0x…] Invalid PNG signature") would go to the terminal: its
// warnings and errors go into our log instead, one line each, and its chatter below them
// nowhere. Control characters become '?' (a file's own texts reach these lines).
void LibraryLog(void* object, int level, const char* format, std::va_list arguments) {
  if (level > AV_LOG_WARNING || logLine == nullptr) return;
  // Lines may come in pieces; each thread puts its own together.
  thread_local std::string pending;
  thread_local int printPrefix = 1;
  char piece[1024];
  std::va_list copy;
  va_copy(copy, arguments);
  av_log_format_line2(object, level, format, copy, piece, sizeof piece, &printPrefix);
  va_end(copy);
  for (const char* c = piece; *c != '\0'; ++c) {
    if (*c == '\n' || pending.size() >= 1024) {
      if (!pending.empty()) Log("FFmpeg: " + pending + "\n");
      pending.clear();
      if (*c == '\n') continue;
    }
    const auto byte = static_cast<unsigned char>(*c);
    pending += byte < 0x20 || byte == 0x7F ? '?' : *c;
  }
}

void QuietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(LibraryLog);
  });
}

AVPixelFormat Layout(int bytesPerPixel) { return bytesPerPixel == 4 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24; }

// Pixel formats a decoder may give that are deprecated "full range" aliases: swscale wants
// the plain format and the range flag instead.
AVPixelFormat PlainFormat(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return format;
  }
}

// One conversion (and scaling) step, its context kept from frame to frame.
class Converter {
 public:
  // `from` (a frame's planes, already moved to the crop's corner) of w × h in `format`, into
  // `target` of its size and pixel size.
  bool Convert(const std::uint8_t* const from[4], const int fromStride[4], int w, int h, AVPixelFormat format,
               bool fullRange, AVColorSpace space, Image& target) {
    const AVPixelFormat out = Layout(target.BytesPerPixel());
    bool range = fullRange;
    format = PlainFormat(format, range);
    context_.reset(sws_getCachedContext(context_.release(), w, h, format, target.Width(), target.Height(), out,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!context_) return false;
    // The video's colour matrix and range, so colours come out as the file meant them; set
    // again only when the context or they change (it rebuilds tables).
    const bool yuv = !(av_pix_fmt_desc_get(format)->flags & AV_PIX_FMT_FLAG_RGB) &&
                     av_pix_fmt_desc_get(format)->nb_components >= 3;
    if (yuv && (context_.get() != configured_ || space != space_ || range != range_)) {
      const int* coefficients = sws_getCoefficients(space == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : space);
      int* inTable = nullptr;
      int* outTable = nullptr;
      int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
      if (sws_getColorspaceDetails(context_.get(), &inTable, &srcRange, &outTable, &dstRange, &brightness, &contrast,
                                   &saturation) >= 0) {
        sws_setColorspaceDetails(context_.get(), coefficients, range ? 1 : 0, outTable, dstRange, brightness, contrast,
                                 saturation);
      }
      configured_ = context_.get();
      space_ = space;
      range_ = range;
    }
    std::uint8_t* to[4] = {target.Data(), nullptr, nullptr, nullptr};
    const int toStride[4] = {static_cast<int>(target.Stride()), 0, 0, 0};
    return sws_scale(context_.get(), from, fromStride, 0, h, to, toStride) == target.Height();
  }

 private:
  SwsPtr context_;
  const SwsContext* configured_ = nullptr;
  AVColorSpace space_ = AVCOL_SPC_UNSPECIFIED;
  bool range_ = false;
};

// `target` made width × height × bytesPerPixel, keeping its pixels when it already is.
bool Prepare(Image& target, int width, int height, int bytesPerPixel) {
  if (!target.Empty() && target.Width() == width && target.Height() == height &&
      target.BytesPerPixel() == bytesPerPixel) {
    return true;
  }
  // Rows a multiple of 64 bytes apart: swscale's vector code writes whole blocks.
  const std::size_t stride = (static_cast<std::size_t>(width) * bytesPerPixel + 63) / 64 * 64;
  const std::size_t bytes = stride * static_cast<std::size_t>(height) + 64;
  void* pixels = av_malloc(bytes);
  if (pixels == nullptr) return false;
  std::memset(pixels, 0, bytes);
  std::shared_ptr<void> owner(pixels, [](void* p) { av_free(p); });
  target = Image(width, height, stride, static_cast<std::uint8_t*>(pixels), std::move(owner), bytesPerPixel);
  return true;
}

// The planes of `frame` moved to the corner of `crop` (whole frame when empty); chroma
// planes move by their subsampled offset, so the crop's corner is rounded down to it.
bool CropPlanes(const AVFrame& frame, const FrameCrop& crop, const std::uint8_t* planes[4], int strides[4], int& w,
                int& h) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
  int x = 0, y = 0;
  w = frame.width;
  h = frame.height;
  if (crop.width > 0 && crop.height > 0) {
    if (crop.x < 0 || crop.y < 0 || crop.x > frame.width - crop.width || crop.y > frame.height - crop.height) {
      return false;
    }
    x = crop.x & ~((1 << descriptor->log2_chroma_w) - 1);
    y = crop.y & ~((1 << descriptor->log2_chroma_h) - 1);
    w = crop.width;
    h = crop.height;
  }
  int pixelBytes[4] = {};
  av_image_fill_max_pixsteps(pixelBytes, nullptr, descriptor);
  for (int plane = 0; plane < 4; ++plane) {
    planes[plane] = frame.data[plane];
    strides[plane] = frame.linesize[plane];
    if (frame.data[plane] == nullptr || (x == 0 && y == 0)) continue;
    if (descriptor->flags & AV_PIX_FMT_FLAG_PAL && plane == 1) continue;  // the palette
    const bool chroma = (plane == 1 || plane == 2) && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB);
    const int px = chroma ? x >> descriptor->log2_chroma_w : x;
    const int py = chroma ? y >> descriptor->log2_chroma_h : y;
    planes[plane] += static_cast<std::ptrdiff_t>(py) * frame.linesize[plane] +
                     static_cast<std::ptrdiff_t>(px) * pixelBytes[plane];
  }
  return true;
}

// ---- pictures --------------------------------------------------------------------------

// The decoder of an encoded picture, by its first bytes (the formats the header probe knows).
AVCodecID PictureCodec(std::string_view b) {
  const auto starts = [&](std::string_view prefix, std::size_t at = 0) {
    return b.size() >= at + prefix.size() && b.substr(at, prefix.size()) == prefix;
  };
  if (starts("\x89PNG\r\n\x1A\n")) return AV_CODEC_ID_PNG;
  if (starts("\xFF\xD8")) return AV_CODEC_ID_MJPEG;
  if (starts("RIFF") && starts("WEBP", 8)) return AV_CODEC_ID_WEBP;
  if (starts("BM")) return AV_CODEC_ID_BMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4))) {
    return AV_CODEC_ID_TIFF;
  }
  if (starts("P1") || starts("P4")) return AV_CODEC_ID_PBM;
  if (starts("P2") || starts("P5")) return AV_CODEC_ID_PGM;
  if (starts("P3") || starts("P6")) return AV_CODEC_ID_PPM;
  if (starts("P7")) return AV_CODEC_ID_PAM;
  if (starts("PF") || starts("Pf")) return AV_CODEC_ID_PFM;
  if (starts("\x59\xA6\x6A\x95")) return AV_CODEC_ID_SUNRAST;
#if LIBAVCODEC_VERSION_MAJOR >= 60
  if (starts("#?RADIANCE") || starts("#?RGBE")) return AV_CODEC_ID_RADIANCE_HDR;
#endif
  if (starts(std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)) || starts("\xFF\x4F\xFF\x51")) {
    return AV_CODEC_ID_JPEG2000;
  }
  return AV_CODEC_ID_NONE;
}

// The EXIF orientation a camera's JPEG states (1 to 8); 1 when none.
int Orientation(const AVFrame& frame) {
  const AVDictionaryEntry* entry = av_dict_get(frame.metadata, "Orientation", nullptr, 0);
  if (entry == nullptr) return 1;
  const int value = std::atoi(entry->value);
  return value >= 1 && value <= 8 ? value : 1;
}

// `image` turned upright as EXIF orientation `orientation` says (2 to 8).
bool TurnUpright(Image& image, int orientation) {
  if (orientation <= 1 || orientation > 8) return true;
  const int w = image.Width(), h = image.Height(), bpp = image.BytesPerPixel();
  const bool swap = orientation >= 5;
  Image turned;
  if (!Prepare(turned, swap ? h : w, swap ? w : h, bpp)) return false;
  for (int y = 0; y < turned.Height(); ++y) {
    std::uint8_t* out = turned.Row(y);
    for (int x = 0; x < turned.Width(); ++x, out += bpp) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                       // mirrored
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;       // upside down
        case 4: sy = h - 1 - y; break;                       // mirrored upside down
        case 5: sx = y; sy = x; break;                       // transposed
        case 6: sx = y; sy = h - 1 - x; break;               // turned left: turn right
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;       // transversed
        case 8: sx = w - 1 - y; sy = x; break;               // turned right: turn left
      }
      std::memcpy(out, image.Row(sy) + static_cast<std::size_t>(sx) * bpp, static_cast<std::size_t>(bpp));
    }
  }
  image = std::move(turned);
  return true;
}

// A PAM header without its TUPLTYPE line (other writers leave it out; the channel count
// says the same) with the line put in, as FFmpeg's decoder wants it; otherwise empty.
std::string PamWithTupleType(std::string_view bytes) {
  const std::size_t end = bytes.substr(0, 4096).find("ENDHDR");
  if (end == std::string_view::npos) return {};
  const std::string_view header = bytes.substr(0, end);
  if (header.find("TUPLTYPE") != std::string_view::npos) return {};
  const std::size_t depth = header.find("DEPTH");
  if (depth == std::string_view::npos) return {};
  static const char* const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::size_t at = depth + 5;
  while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
  if (at >= header.size() || header[at] < '1' || header[at] > '4') return {};
  std::string fixed(bytes.substr(0, end));
  fixed += "TUPLTYPE ";
  fixed += kTypes[header[at] - '1'];
  fixed += '\n';
  fixed += bytes.substr(end);
  return fixed;
}

// PNG through libpng (already in the process for the toolkit), which is about three times
// faster than libavcodec's decoder on large pictures. Colour as before: alpha dropped,
// 16 bits cut to 8, palettes and grey expanded, rows blue-green-red.
struct PngInput {
  std::string_view bytes;
  std::size_t at = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input->bytes.size() - input->at) png_error(png, "the file is cut short");
  std::memcpy(out, input->bytes.data() + input->at, count);
  input->at += count;
}

void PngFailed(png_structp png, png_const_charp message) {
  auto* why = static_cast<std::string*>(png_get_error_ptr(png));
  if (why != nullptr) *why = message != nullptr ? message : "damaged";
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Everything libpng may jump over lives on the heap, owned from before the jump point.
struct PngDecode {
  Image image;
  std::vector<png_bytep> rows;
  std::string why;
  PngInput input;
};

std::optional<Image> DecodePng(std::string_view bytes) {
  const auto state = std::make_unique<PngDecode>();
  state->input.bytes = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->why, PngFailed, PngWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    LogFailure("Couldn't decode a picture", state->why);
    return std::nullopt;
  }
  png_set_read_fn(png, &state->input, PngRead);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_COLOR)) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (width == 0 || height == 0 || width > 1u << 27 || height > 1u << 27 || png_get_channels(png, info) != 3 ||
      png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 3 ||
      !Prepare(state->image, static_cast<int>(width), static_cast<int>(height), 3)) {
    png_destroy_read_struct(&png, &info, nullptr);
    LogFailure("Couldn't decode a picture", "a PNG of a kind not read");
    return std::nullopt;
  }
  state->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) state->rows[y] = state->image.Row(static_cast<int>(y));
  png_read_image(png, state->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(state->image);
}

std::optional<Image> DecodePicture(std::string_view bytes) {
  QuietLibraries();
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return DecodePng(bytes);
  const AVCodecID id = PictureCodec(bytes);
  std::string pam;
  if (id == AV_CODEC_ID_PAM && !(pam = PamWithTupleType(bytes)).empty()) bytes = pam;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 64) return std::nullopt;
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
  if (codec == nullptr) {
    LogFailure("Couldn't decode a picture", "no decoder for its format");
    return std::nullopt;
  }
  CodecPtr context(avcodec_alloc_context3(codec));
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!context || !packet || !frame) return std::nullopt;
  context->thread_count = 1;
  if (int error = avcodec_open2(context.get(), codec, nullptr); error < 0) {
    LogFailure("Couldn't decode a picture", ErrorText(error));
    return std::nullopt;
  }
  // The decoder reads a little past the end: the packet carries zeroed padding.
  if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) return std::nullopt;
  std::memcpy(packet->data, bytes.data(), bytes.size());
  int error = avcodec_send_packet(context.get(), packet.get());
  if (error >= 0) avcodec_send_packet(context.get(), nullptr);
  if (error >= 0) error = avcodec_receive_frame(context.get(), frame.get());
  if (error < 0) {
    LogFailure("Couldn't decode a picture", ErrorText(error));
    return std::nullopt;
  }
  if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
  Image image;
  if (!Prepare(image, frame->width, frame->height, 3)) return std::nullopt;
  const std::uint8_t* planes[4];
  int strides[4];
  int w = 0, h = 0;
  Converter converter;
  if (!CropPlanes(*frame, {}, planes, strides, w, h) ||
      !converter.Convert(planes, strides, w, h, static_cast<AVPixelFormat>(frame->format),
                         frame->color_range == AVCOL_RANGE_JPEG, frame->colorspace, image)) {
    LogFailure("Couldn't decode a picture", "its pixels could not be converted");
    return std::nullopt;
  }
  if (!TurnUpright(image, Orientation(*frame))) return std::nullopt;
  return image;
}

// ---- hardware decoding -----------------------------------------------------------------

// The VA-API device, tried once per process; null (software decoding) where there is none.
AVBufferRef* HardwareDevice() {
  static std::once_flag once;
  static AVBufferRef* device = nullptr;
  std::call_once(once, [] {
    if (std::getenv("QUOR_NO_HARDWARE_DECODING") != nullptr) {
      Log("Video decoding in software (hardware decoding turned off)\n");
      return;
    }
    const int error = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (error < 0) {
      device = nullptr;
      Log("Video decoding in software (no VA-API device: " + ErrorText(error) + ")\n");
    }
  });
  return device;
}

AVPixelFormat PreferHardware(AVCodecContext* context, const AVPixelFormat* offered) {
  for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
    if (*format == AV_PIX_FMT_VAAPI && context->hw_device_ctx != nullptr) return *format;
  }
  // Not for this stream: the first software format.
  for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
    if (descriptor != nullptr && !(descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *format;
  }
  return AV_PIX_FMT_NONE;
}

// ---- videos ----------------------------------------------------------------------------

// The containers of the video files we accept (FFmpeg's demuxer names), read from plain files
// only: no playlist (concat, HLS, DASH) or other protocol can make a wallpaper read another
// file or reach the network.
constexpr const char* kVideoContainers = "mov,matroska,avi,mpeg,mpegts,mpegvideo,ogg,asf,flv,gif";

// The largest video frames opened: the largest picture of the top levels of H.265 and AV1
// (8192 × 4352). A decoder holds several frames, and each of its threads its own, so a
// picture's bound (2^27 pixels) would still let a video take gigabytes.
constexpr std::int64_t kMaxVideoPixels = std::int64_t{8192} * 4352;

bool FrameTooLarge(std::int64_t width, std::int64_t height) { return width * height > kMaxVideoPixels; }

// The first video stream that claims frames above the bound, or -1.
int OversizedStream(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVCodecParameters& stream = *input.streams[i]->codecpar;
    if (stream.codec_type == AVMEDIA_TYPE_VIDEO && FrameTooLarge(stream.width, stream.height)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Dictionaries that FFmpeg frees on every path, error or not.
struct Options {
  AVDictionary* entries = nullptr;
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() { av_dict_free(&entries); }
};

class FfmpegVideoReader final : public VideoReader {
 public:
  bool Open(const std::filesystem::path& path, bool hardware, Decoding decoding) {
    QuietLibraries();
    // Bounded before anything is decoded: which containers, from where, how much is probed.
    Options open;
    av_dict_set(&open.entries, "protocol_whitelist", "file", 0);
    av_dict_set(&open.entries, "format_whitelist", kVideoContainers, 0);
    av_dict_set(&open.entries, "probesize", "5000000", 0);
    av_dict_set(&open.entries, "analyzeduration", "5000000", 0);
    AVFormatContext* input = nullptr;
    // "file:" in front: a path is never read as another protocol's address ("concat:a|b").
    int error = avformat_open_input(&input, ("file:" + PathToUtf8(path)).c_str(), nullptr, &open.entries);
    if (error < 0) {
      LogFailure("Couldn't open a video", ErrorText(error));
      return false;
    }
    input_.reset(input);
    if (!RefuseOversized()) return false;
    // The decoders that look at the first frames refuse larger ones before making them.
    const std::string maxPixels = std::to_string(kMaxVideoPixels);
    std::vector<Options> perStream(input_->nb_streams);
    std::vector<AVDictionary*> streamOptions(input_->nb_streams);
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      av_dict_set(&perStream[i].entries, "max_pixels", maxPixels.c_str(), 0);
      streamOptions[i] = perStream[i].entries;
    }
    error = avformat_find_stream_info(input_.get(), streamOptions.empty() ? nullptr : streamOptions.data());
    for (unsigned i = 0; i < perStream.size(); ++i) perStream[i].entries = streamOptions[i];
    if (error < 0) {
      LogFailure("Couldn't open a video", ErrorText(error));
      return false;
    }
    if (!RefuseOversized()) return false;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) {
      LogFailure("Couldn't open a video", "no video stream it can decode");
      return false;
    }
    // Only the picture is read: the other streams' packets are skipped by the demuxer.
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      if (static_cast<int>(i) != stream_) input_->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* stream = input_->streams[stream_];
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) return false;
    // A stream whose frames grow later on (a new sequence header) is refused there too.
    decoder_->max_pixels = kMaxVideoPixels;
    // Light: one thread up to 4K (a frame of the kept file decodes in a few milliseconds);
    // beyond, or Fast, as many as there are cores.
    const bool light = decoding == Decoding::Light &&
                       static_cast<std::int64_t>(decoder_->width) * decoder_->height <= std::int64_t{3840} * 2160;
    decoder_->thread_count = light ? 1 : 0;
    decoder_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (AVBufferRef* device = hardware ? HardwareDevice() : nullptr) {
      decoder_->hw_device_ctx = av_buffer_ref(device);
      decoder_->get_format = PreferHardware;
    }
    if ((error = avcodec_open2(decoder_.get(), codec, nullptr)) < 0) {
      LogFailure("Couldn't open a video", ErrorText(error));
      return false;
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    software_.reset(av_frame_alloc());
    return packet_ && frame_ && software_;
  }

  double FramesPerSecond() const override {
    const AVStream* stream = input_->streams[stream_];
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return av_q2d(rate);
  }
  int Width() const override { return input_->streams[stream_]->codecpar->width; }
  int Height() const override { return input_->streams[stream_]->codecpar->height; }
  std::int64_t FrameCount() const override {
    const AVStream* stream = input_->streams[stream_];
    if (stream->nb_frames > 0) return stream->nb_frames;
    // Containers that keep no count: from the duration, as near as the rate allows.
    const double fps = FramesPerSecond();
    double seconds = -1;
    if (stream->duration > 0) seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (input_->duration > 0) seconds = static_cast<double>(input_->duration) / AV_TIME_BASE;
    if (!(seconds > 0) || !(fps > 0) || seconds * fps >= 9.0e18) return -1;
    return static_cast<std::int64_t>(std::floor(seconds * fps + 0.5));
  }
  std::int64_t Position() const override { return position_; }

  bool Read(Image& frame) override {
    if (!Decode()) return false;
    const AVFrame& decoded = Software();
    return Convert(decoded, {}, decoded.width, decoded.height, 3, frame);
  }

  bool ReadScaled(Image& frame, const FrameCrop& from, int width, int height, int bytesPerPixel) override {
    if (width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4)) return false;
    if (!Decode()) return false;
    return Convert(Software(), from, width, height, bytesPerPixel, frame);
  }

  bool Rewind() override {
    const AVStream* stream = input_->streams[stream_];
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const int error = av_seek_frame(input_.get(), stream_, start, AVSEEK_FLAG_BACKWARD);
    if (error < 0 && avformat_seek_file(input_.get(), -1, std::numeric_limits<std::int64_t>::min(), 0, 0, 0) < 0) {
      LogFailure("Couldn't rewind a video", ErrorText(error));
      return false;
    }
    avcodec_flush_buffers(decoder_.get());
    draining_ = false;
    position_ = 0;
    return true;
  }

 private:
  // The next frame into frame_; false at the end or on an error.
  bool Decode() {
    while (true) {
      const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (received >= 0) {
        ++position_;
        return true;
      }
      if (received != AVERROR(EAGAIN)) {
        if (received != AVERROR_EOF) LogFailure("Couldn't read a video frame", ErrorText(received));
        return false;
      }
      if (draining_) return false;
      const int read = av_read_frame(input_.get(), packet_.get());
      if (read < 0) {
        // The end: what the decoder still holds comes out next.
        draining_ = true;
        avcodec_send_packet(decoder_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
          // A damaged packet: skip it, as players do, unless nothing decodes at all.
          if (++badPackets_ > 100) {
            av_packet_unref(packet_.get());
            LogFailure("Couldn't read a video frame", ErrorText(sent));
            return false;
          }
        }
      }
      av_packet_unref(packet_.get());
    }
  }

  // False, with the log line, when a video stream claims frames above the bound.
  bool RefuseOversized() {
    const int oversized = OversizedStream(*input_);
    if (oversized < 0) return true;
    const AVCodecParameters& stream = *input_->streams[oversized]->codecpar;
    LogFailure("Couldn't open a video", "its frames of " + std::to_string(stream.width) + " x " +
                                            std::to_string(stream.height) + " pixels are too large (at most " +
                                            std::to_string(kMaxVideoPixels) + " pixels)");
    return false;
  }

  // The decoded frame in memory we can read: a hardware frame is copied down first.
  const AVFrame& Software() {
    if (frame_->format != AV_PIX_FMT_VAAPI) return *frame_;
    av_frame_unref(software_.get());
    if (av_hwframe_transfer_data(software_.get(), frame_.get(), 0) < 0) return *frame_;  // fails in Convert
    av_frame_copy_props(software_.get(), frame_.get());
    return *software_;
  }

  bool Convert(const AVFrame& decoded, const FrameCrop& from, int width, int height, int bytesPerPixel,
               Image& frame) {
    const std::uint8_t* planes[4];
    int strides[4];
    int w = 0, h = 0;
    if (!CropPlanes(decoded, from, planes, strides, w, h)) {
      LogFailure("Couldn't read a video frame", "its pixels could not be reached");
      return false;
    }
    if (!Prepare(frame, width, height, bytesPerPixel)) return false;
    if (!converter_.Convert(planes, strides, w, h, static_cast<AVPixelFormat>(decoded.format),
                            decoded.color_range == AVCOL_RANGE_JPEG, decoded.colorspace, frame)) {
      LogFailure("Couldn't read a video frame", "its pixels could not be converted");
      return false;
    }
    return true;
  }

  InputPtr input_;
  int stream_ = -1;
  CodecPtr decoder_;
  PacketPtr packet_;
  FramePtr frame_, software_;
  Converter converter_;
  std::int64_t position_ = 0;
  bool draining_ = false;
  int badPackets_ = 0;
};

// MPEG-4 part 2 under the XVID tag in AVI: what every player reads. Encoded on the machine's
// cores in slices, at a fixed quantiser and without B-frames, so that it keeps up with
// playback and every frame is one packet.
class FfmpegVideoWriter final : public VideoWriter {
 public:
  bool Open(const std::filesystem::path& path, double framesPerSecond, int width, int height) {
    QuietLibraries();
    width_ = width;
    height_ = height;
    AVFormatContext* output = nullptr;
    int error = avformat_alloc_output_context2(&output, nullptr, "avi", PathToUtf8(path).c_str());
    if (error < 0 || output == nullptr) {
      LogFailure("Couldn't create a video", ErrorText(error));
      return false;
    }
    output_ = output;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (codec == nullptr) {
      LogFailure("Couldn't create a video", "no MPEG-4 encoder");
      return false;
    }
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return false;
    const AVRational rate = av_d2q(framesPerSecond > 0 && std::isfinite(framesPerSecond) ? framesPerSecond : 30, 65535);
    encoder_->width = width;
    encoder_->height = height;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->time_base = av_inv_q(rate);
    encoder_->framerate = rate;
    encoder_->codec_tag = MKTAG('X', 'V', 'I', 'D');
    encoder_->gop_size = 12;
    encoder_->max_b_frames = 0;
    encoder_->flags |= AV_CODEC_FLAG_QSCALE;
    encoder_->global_quality = FF_QP2LAMBDA * 3;
    const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    encoder_->thread_count = static_cast<int>(cores);
    encoder_->thread_type = FF_THREAD_SLICE;
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((error = avcodec_open2(encoder_.get(), codec, nullptr)) < 0) {
      LogFailure("Couldn't create a video", ErrorText(error));
      return false;
    }
    AVStream* stream = avformat_new_stream(output_, nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder_.get()) < 0) return false;
    stream->time_base = encoder_->time_base;
    stream->avg_frame_rate = rate;
    stream_ = stream;
    if ((error = avio_open(&output_->pb, PathToUtf8(path).c_str(), AVIO_FLAG_WRITE)) < 0) {
      LogFailure("Couldn't create a video", ErrorText(error));
      return false;
    }
    if ((error = avformat_write_header(output_, nullptr)) < 0) {
      LogFailure("Couldn't create a video", ErrorText(error));
      return false;
    }
    headerWritten_ = true;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return false;
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    return av_frame_get_buffer(frame_.get(), 0) >= 0;
  }

  ~FfmpegVideoWriter() override {
    if (output_ == nullptr) return;
    if (headerWritten_) {
      // The frames the encoder still holds, then the index that completes the file.
      Encode(nullptr);
      av_write_trailer(output_);
    }
    if (output_->pb != nullptr) avio_closep(&output_->pb);
    avformat_free_context(output_);
  }

  bool Write(const BgrImage& frame) override {
    if (!headerWritten_ || frame.data == nullptr || frame.width != width_ || frame.height != height_ ||
        (frame.bytesPerPixel != 3 && frame.bytesPerPixel != 4) ||
        frame.stride < static_cast<std::size_t>(frame.width) * frame.bytesPerPixel ||
        frame.stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return false;
    }
    if (av_frame_make_writable(frame_.get()) < 0) return false;
    // libyuv rather than swscale: its vector code turns a 4K picture into the encoder's
    // BT.601 YUV 4:2:0 several times faster (swscale has no fast path from 32-bit pixels),
    // and the first pass runs at the source's speed.
    const int stride = static_cast<int>(frame.stride);
    std::uint8_t* const* to = frame_->data;
    const int* toStride = frame_->linesize;
    const int converted =
        frame.bytesPerPixel == 4
            ? libyuv::ARGBToI420(frame.data, stride, to[0], toStride[0], to[1], toStride[1], to[2], toStride[2],
                                 width_, height_)
            : libyuv::RGB24ToI420(frame.data, stride, to[0], toStride[0], to[1], toStride[1], to[2], toStride[2],
                                  width_, height_);
    if (converted != 0) return false;
    frame_->pts = next_++;
    return Encode(frame_.get());
  }

 private:
  bool Encode(const AVFrame* frame) {
    int error = avcodec_send_frame(encoder_.get(), frame);
    if (error < 0) {
      LogFailure("Couldn't write a video frame", ErrorText(error));
      return false;
    }
    while ((error = avcodec_receive_packet(encoder_.get(), packet_.get())) >= 0) {
      av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if ((error = av_interleaved_write_frame(output_, packet_.get())) < 0) {
        LogFailure("Couldn't write a video frame", ErrorText(error));
        return false;
      }
    }
    return error == AVERROR(EAGAIN) || error == AVERROR_EOF;
  }

  AVFormatContext* output_ = nullptr;
  AVStream* stream_ = nullptr;
  CodecPtr encoder_;
  FramePtr frame_;
  PacketPtr packet_;
  std::int64_t next_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool headerWritten_ = false;
};

// Whatever an allocation throws becomes `fallback`: nothing throws out of the port.
template <typename Work, typename Result>
Result Guarded(const char* what, Result fallback, Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    LogFailure(what, "out of memory");
  } catch (const std::exception& failure) {
    LogFailure(what, failure.what());
  }
  return fallback;
}

std::optional<Image> ModuleDecodeImage(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 64) {
    return std::nullopt;
  }
  return Guarded("Couldn't decode a picture", std::optional<Image>(), [&] { return DecodePicture(bytes); });
}

bool ModuleScaleImage(const BgrImage& source, int width, int height, Image& target) {
  if (source.data == nullptr || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0 ||
      (source.bytesPerPixel != 3 && source.bytesPerPixel != 4) ||
      source.stride < static_cast<std::size_t>(source.width) * source.bytesPerPixel ||
      source.stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  return Guarded("Couldn't scale a picture", false, [&] {
    if (!Prepare(target, width, height, source.bytesPerPixel)) return false;
    // Per thread: several monitors' videos scale at the same time.
    thread_local Converter converter;
    const std::uint8_t* planes[4] = {source.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(source.stride), 0, 0, 0};
    return converter.Convert(planes, strides, source.width, source.height, Layout(source.bytesPerPixel), false,
                             AVCOL_SPC_UNSPECIFIED, target);
  });
}

std::unique_ptr<VideoReader> ModuleOpenVideo(const std::filesystem::path& path, Decoding decoding) {
  return Guarded("Couldn't open a video", std::unique_ptr<VideoReader>(), [&]() -> std::unique_ptr<VideoReader> {
    auto reader = std::make_unique<FfmpegVideoReader>();
    if (reader->Open(path, true, decoding)) return reader;
    // A stream the hardware refuses is decoded in software.
    if (HardwareDevice() == nullptr) return nullptr;
    reader = std::make_unique<FfmpegVideoReader>();
    if (!reader->Open(path, false, decoding)) return nullptr;
    return reader;
  });
}

std::unique_ptr<VideoWriter> ModuleCreateVideo(const std::filesystem::path& path, double framesPerSecond, int width,
                                               int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return Guarded("Couldn't create a video", std::unique_ptr<VideoWriter>(), [&]() -> std::unique_ptr<VideoWriter> {
    auto writer = std::make_unique<FfmpegVideoWriter>();
    if (!writer->Open(path, framesPerSecond, width, height)) return nullptr;
    return writer;
  });
}

// The libraries as loaded (not as built against): what a crash report's addresses belong to.
const std::string& LibrariesText() {
  static const std::string text = [] {
    const auto version = [](unsigned v) {
      return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
             std::to_string(AV_VERSION_MICRO(v));
    };
    return std::string("FFmpeg ") + av_version_info() + " (libavformat " + version(avformat_version()) +
           ", libavcodec " + version(avcodec_version()) + ", libswscale " + version(swscale_version()) +
           ", libavutil " + version(avutil_version()) + "), libpng " + png_get_libpng_ver(nullptr) + ", libyuv " +
           std::to_string(LIBYUV_VERSION);
  }();
  return text;
}

MediaCodecModule kModule{ModuleDecodeImage, ModuleScaleImage, ModuleOpenVideo, ModuleCreateVideo, nullptr};

}  // namespace

// The port's own name (hidden in this module), for the base reader's default ReadScaled.
bool ScaleImage(const BgrImage& source, int width, int height, Image& target) {
  return ModuleScaleImage(source, width, height, target);
}

}  // namespace quor::platform

extern "C" __attribute__((visibility("default"))) const char quor_media_codec_build_id[] = QUOR_MEDIA_BUILD_ID;

extern "C" __attribute__((visibility("default"))) const quor::platform::MediaCodecModule* quor_media_codec_module(
    int version, quor::platform::MediaCodecLog log) {
  if (version != quor::platform::kMediaCodecModuleVersion) return nullptr;
  quor::platform::logLine = log;
  quor::platform::QuietLibraries();
  quor::platform::kModule.libraries = quor::platform::LibrariesText().c_str();
  return &quor::platform::kModule;
}
