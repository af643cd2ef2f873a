// The media codec over OpenCV: imgcodecs for pictures, imgproc for scaling, videoio with its
// FFmpeg back end for videos. OpenCV reports failures by throwing cv::Exception; every call
// is caught here, so nothing throws out of the port.
#include "platform/media_codec.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/debug_log.h"
#include "common/text.h"

namespace quor::platform {

namespace {

// A matrix over pixels we own: OpenCV writes into them in place as long as the size and
// type it wants are the ones given, and allocates its own otherwise.
cv::Mat Wrap(const BgrImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data), image.stride);
}

cv::Mat Wrap(Image& image) {
  if (image.Empty()) return {};
  return cv::Mat(image.Height(), image.Width(), CV_8UC3, image.Data(), image.Stride());
}

// A matrix OpenCV allocated, handed over without copying its pixels.
Image Adopt(cv::Mat&& mat) {
  auto owner = std::make_shared<cv::Mat>(std::move(mat));
  return Image(owner->cols, owner->rows, owner->step[0], owner->data, owner);
}

void LogFailure(const char* what, const char* why) { DebugLogF("{}: {}\n", what, why); }

// Runs `work`, turning whatever OpenCV (or an allocation) throws into `fallback`.
template <typename Work, typename Result>
Result Guarded(const char* what, Result fallback, Work&& work) {
  try {
    return work();
  } catch (const cv::Exception& failure) {
    LogFailure(what, failure.what());
  } catch (const std::bad_alloc&) {
    LogFailure(what, "out of memory");
  } catch (const std::exception& failure) {
    LogFailure(what, failure.what());
  }
  return fallback;
}

// A property as an int; 0 for a value that is negative, not a number or beyond an int.
int Side(double value) {
  if (!(value >= 0) || value >= static_cast<double>(std::numeric_limits<int>::max())) return 0;
  return static_cast<int>(value);
}

// A frame number or count; -1 where the container states nothing usable.
std::int64_t Frames(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return -1;
  return static_cast<std::int64_t>(value);
}

class OpenCvVideoReader final : public VideoReader {
 public:
  bool Open(const std::filesystem::path& path) {
    return Guarded("Couldn't open a video", false,
                   [&] { return capture_.open(PathToUtf8(path), cv::CAP_FFMPEG) && capture_.isOpened(); });
  }
  ~OpenCvVideoReader() override {
    Guarded("Couldn't close a video", false, [&] {
      capture_.release();
      return true;
    });
  }

  double FramesPerSecond() const override { return Get(cv::CAP_PROP_FPS); }
  int Width() const override { return Side(Get(cv::CAP_PROP_FRAME_WIDTH)); }
  int Height() const override { return Side(Get(cv::CAP_PROP_FRAME_HEIGHT)); }
  std::int64_t FrameCount() const override { return Frames(Get(cv::CAP_PROP_FRAME_COUNT)); }
  std::int64_t Position() const override { return Frames(Get(cv::CAP_PROP_POS_FRAMES)); }

  bool Read(Image& frame) override {
    return Guarded("Couldn't read a video frame", false, [&] {
      cv::Mat into = Wrap(frame);
      if (!capture_.read(into) || into.empty() || into.type() != CV_8UC3) return false;
      // A frame of another size came in a buffer of OpenCV's own: keep that one.
      if (into.data != frame.Data()) frame = Adopt(std::move(into));
      return true;
    });
  }

  bool Rewind() override {
    return Guarded("Couldn't rewind a video", false, [&] { return capture_.set(cv::CAP_PROP_POS_FRAMES, 0); });
  }

 private:
  double Get(int property) const {
    return Guarded("Couldn't read a video property", 0.0, [&] { return capture_.get(property); });
  }

  cv::VideoCapture capture_;
};

class OpenCvVideoWriter final : public VideoWriter {
 public:
  bool Open(const std::filesystem::path& path, double framesPerSecond, int width, int height) {
    width_ = width;
    height_ = height;
    return Guarded("Couldn't create a video", false, [&] {
      return writer_.open(PathToUtf8(path), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'),
                          framesPerSecond, cv::Size(width, height), true) &&
             writer_.isOpened();
    });
  }
  ~OpenCvVideoWriter() override {
    // Releasing writes the index that completes the file.
    Guarded("Couldn't complete a video", false, [&] {
      writer_.release();
      return true;
    });
  }

  bool Write(const BgrImage& frame) override {
    if (frame.data == nullptr || frame.width != width_ || frame.height != height_) return false;
    return Guarded("Couldn't write a video frame", false, [&] {
      writer_.write(Wrap(frame));
      return true;
    });
  }

 private:
  cv::VideoWriter writer_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

std::optional<Image> DecodeImage(std::string_view bytes) {
  // A 1 × n matrix: its columns are an int.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return Guarded("Couldn't decode a picture", std::optional<Image>(), [&]() -> std::optional<Image> {
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (decoded.empty() || decoded.type() != CV_8UC3) return std::nullopt;
    return Adopt(std::move(decoded));
  });
}

bool ScaleImage(const BgrImage& source, int width, int height, Image& target) {
  if (source.data == nullptr || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return false;
  return Guarded("Couldn't scale a picture", false, [&] {
    if (target.Empty() || target.Width() != width || target.Height() != height) target = Image(width, height);
    cv::Mat out = Wrap(target);
    cv::resize(Wrap(source), out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    return out.data == target.Data();
  });
}

std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path& path) {
  return Guarded("Couldn't open a video", std::unique_ptr<VideoReader>(), [&]() -> std::unique_ptr<VideoReader> {
    auto reader = std::make_unique<OpenCvVideoReader>();
    if (!reader->Open(path)) return nullptr;
    return reader;
  });
}

std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path& path, double framesPerSecond, int width,
                                         int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return Guarded("Couldn't create a video", std::unique_ptr<VideoWriter>(), [&]() -> std::unique_ptr<VideoWriter> {
    auto writer = std::make_unique<OpenCvVideoWriter>();
    if (!writer->Open(path, framesPerSecond, width, height)) return nullptr;
    return writer;
  });
}

}  // namespace quor::platform
