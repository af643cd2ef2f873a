// Images and videos from packages as hostile input, drawn through fakes of the desktop and
// the shell: what a header claims, what a file really is, and what is left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "support/temp_dir.h"
#include "wallpaper/background_window.h"
#include "wallpaper/media.h"
#include "wallpaper/picture.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kImageMessage =
    "Tarvane Quor Live Wallpaper: Couldn't open the image file. Try reinstalling the wallpaper or choose another image.";
constexpr const char* kVideoMessage =
    "Tarvane Quor Live Wallpaper: Couldn't open the video file. Try reinstalling the wallpaper or choose another "
    "wallpaper.";

// A picture whose every pixel differs from its neighbours, so a squeeze or a shift shows.
cv::Mat Pattern(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 5), static_cast<uint8_t>(x + y)};
    }
  }
  return image;
}

std::string BigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return BigEndian32(static_cast<std::uint32_t>(data.size())) + body + BigEndian32(Crc32(body));
}

// A valid PNG header for a picture of `width` × `height`, with a few bytes of data.
std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
  const std::string header = BigEndian32(width) + BigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", header) +
         PngChunk("IDAT", std::string("\x78\x9C\x63\x00\x00\x00\x01\x00\x01", 9)) + PngChunk("IEND", "");
}

TEST(ImageSizeTest, ReadFromTheHeaderOfEveryFormatTheDecoderReads) {
  const cv::Mat picture = Pattern(77, 45);  // JPEG 2000 wants 32 pixels a side at least
  for (const char* extension : {".png", ".jpg", ".webp", ".bmp", ".tiff", ".ppm", ".pgm", ".pbm", ".pam", ".pfm",
                                ".ras", ".hdr", ".jp2"}) {
    if (!cv::haveImageWriter(extension)) continue;
    std::vector<uchar> encoded;
    cv::Mat source = picture;
    const std::string_view kind(extension);
    if (kind == ".pfm" || kind == ".hdr") picture.convertTo(source, CV_32FC3, 1 / 255.0);
    if (kind == ".pgm" || kind == ".pbm") cv::cvtColor(picture, source, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imencode(extension, source, encoded)) << extension;
    const std::string_view bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    EXPECT_EQ(ReadImageSize(bytes), (ImageSize{77, 45})) << extension;
    // What our decoder makes of it is what the header said (Radiance HDR has no decoder
    // in this FFmpeg: it is refused, as a picture that does not decode).
    const std::optional<platform::Image> decoded = platform::DecodeImage(bytes);
    if (kind == ".hdr" && !decoded) continue;
    ASSERT_TRUE(decoded) << extension;
    EXPECT_EQ(decoded->Width(), 77) << extension;
    EXPECT_EQ(decoded->Height(), 45) << extension;
  }
  EXPECT_EQ(ReadImageSize(PngClaiming(100000, 100000)), (ImageSize{100000, 100000}));
  EXPECT_EQ(ReadImageSize(PngClaiming(100000, 100000).substr(0, 20)), std::nullopt) << "cut short";
  EXPECT_EQ(ReadImageSize("GIF89a and so on"), std::nullopt) << "not a format read from packages";
  EXPECT_EQ(ReadImageSize(""), std::nullopt);
}

TEST(FitToAreaTest, RefusesWhatCannotBeCovered) {
  EXPECT_FALSE(FitToArea(0, 0, 1920, 1080).Valid()) << "a source that states no size";
  EXPECT_FALSE(FitToArea(1920, 1080, 0, 0).Valid());
  EXPECT_FALSE(FitToArea(-5, 10, 1920, 1080).Valid());
  EXPECT_FALSE(FitToArea(1, 2147483647, 32767, 32767).Valid()) << "the scaled side is beyond an int";
  EXPECT_TRUE(FitToArea(1280, 720, 1920, 1080).Valid());
  EXPECT_TRUE(FitWithinBounds(FitToArea(1280, 720, 1920, 1080)));
  EXPECT_FALSE(FitWithinBounds(FitToArea(1, 100000, 1920, 1080))) << "a sliver scaled up to 1920 x 192 million";
}

// The rectangle of the frame that one scaling turns into the cover: the crop mapped back by
// the cover's ratio, and nothing for a frame that is only resized.
TEST(FitToAreaTest, TheCoversRectangleOfTheFrame) {
  const struct {
    int w, h, W, H;
    std::vector<int> crop;  // x, y, width, height
  } cases[] = {
      {1280, 720, 1920, 1200, {64, 0, 1152, 720}},    // wider area: the sides go
      {720, 1280, 1920, 1080, {0, 437, 720, 405}},    // a portrait video: top and bottom go
      {1920, 1080, 1920, 1080, {0, 0, 0, 0}},         // the area's size: whole
      {3840, 2160, 1920, 1080, {0, 0, 3840, 2160}},   // scaled down whole
  };
  for (const auto& c : cases) {
    const platform::FrameCrop crop = SourceCrop(FitToArea(c.w, c.h, c.W, c.H), c.w, c.h, c.W, c.H);
    EXPECT_EQ(std::vector<int>({crop.x, crop.y, crop.width, crop.height}), c.crop) << c.w << "x" << c.h;
  }
}

class MediaTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const cv::Mat& image) {
    const fs::path file = folder_.path() / name;
    EXPECT_TRUE(cv::imwrite(file.string(), image));
    return file;
  }
  // Runs `work` on another thread; after the deadline a writer opens `fifo`, which lets a
  // reader stuck on it go on, and the test fails.
  void WithDeadline(const std::function<void()>& work, const fs::path& fifo) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(10s) == std::future_status::ready) return done.get();
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    ADD_FAILURE() << "waited on a FIFO";
  }

  test::TempDir folder_;
  test::FakeDesktop desktop_;
  test::FakeShell shell_;
  MediaPlayer media_{desktop_, &shell_, folder_.path() / "Temp videos"};
};

TEST_F(MediaTest, HostileImagesAreRefusedWithTheMessageNeverThrown) {
  const fs::path fifo = folder_.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = folder_.path() / "huge.png";
  test::WriteFile(huge, PngClaiming(100000, 100000));
  const fs::path big = folder_.path() / "big.png";  // sparse: beyond the file bound, costs nothing
  test::WriteFile(big, PngClaiming(10, 10));
  fs::resize_file(big, kMaxImageFileBytes + 1);
  const fs::path gif = folder_.path() / "old.gif";
  test::WriteFile(gif, "GIF89a\x0A\x00\x0A\x00");
  fs::create_directories(folder_.path() / "folder.png");

  for (const fs::path& file : {huge, fifo, big, gif, folder_.path() / "folder.png", folder_.path() / "absent.png"}) {
    SCOPED_TRACE(file.filename().string());
    WallpaperInfo info;
    info.type = WallpaperType::Image;
    info.path = file;
    const std::size_t before = shell_.Messages().size();
    bool shown = true;
    WithDeadline([&] { shown = media_.Show(info, {{Rect{0, 0, 64, 48}, 0}}); }, fifo);
    EXPECT_FALSE(shown);
    const auto messages = shell_.Messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back(), std::string(kImageMessage) + "\n\n" + file.string());
  }
  EXPECT_TRUE(desktop_.Frames().empty());
}

TEST_F(MediaTest, TheSystemPictureIsCroppedLikeTheWallpaper) {
  // As tall as the monitor is wide: no scaling is needed, the top rows are shown.
  const fs::path image = Write("tall.png", Pattern(64, 60));
  desktop_.layout = {.monitors = {Rect{0, 0, 64, 48}},
                     .primaryWidth = 64,
                     .primaryHeight = 48,
                     .virtualScreen = Rect{0, 0, 64, 48}};
  media_.DrawImage(image, Rect{0, 0, 64, 48});
  SystemPicture system(desktop_, &shell_);
  ASSERT_TRUE(system.SetSystemPicture(image));
  ASSERT_EQ(desktop_.Frames().size(), 1u);
  ASSERT_TRUE(desktop_.systemPicture);
  EXPECT_EQ(desktop_.systemPicture->bgr, desktop_.Frames()[0].bgr);
  const cv::Mat top = Pattern(64, 60)(cv::Rect(0, 0, 64, 48)).clone();
  EXPECT_EQ(desktop_.Frames()[0].bgr, std::vector<std::uint8_t>(top.data, top.data + top.total() * 3));
}

TEST_F(MediaTest, TheTemporaryVideoGoesWhenPlaybackFails) {
  const fs::path video = folder_.path() / "clip.avi";
  {
    cv::VideoWriter writer(video.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30,
                           cv::Size(32, 24), true);
    ASSERT_TRUE(writer.isOpened()) << "no XVID writer in this OpenCV";
    for (int i = 0; i < 5; ++i) writer.write(Pattern(32, 24));
  }
  desktop_.onDraw = [] { throw std::runtime_error("the window is gone"); };
  std::stop_source stop;
  try {
    media_.PlayVideo(video, Rect{0, 0, 32, 24}, stop.get_token(), 0);
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(fs::exists(folder_.path() / "Temp videos" / "monitor0.avi"));
}

TEST_F(MediaTest, AVideoThatIsNotARegularFileIsNotOpened) {
  const fs::path fifo = folder_.path() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  WithDeadline([&] { media_.PlayVideo(fifo, Rect{0, 0, 32, 24}, stop.get_token(), 0); }, fifo);
  EXPECT_THAT(shell_.Messages(), ElementsAre(std::string(kVideoMessage) + "\n\n" + fifo.string()));
}

// A video that does not decode is refused before any playback starts, naming the file; one
// that decodes is played.
TEST_F(MediaTest, AVideoThatDoesNotDecodeIsRefusedByShow) {
  const fs::path broken = folder_.path() / "broken.mp4";
  test::WriteFile(broken, std::string(4096, '\x42'));
  const fs::path good = folder_.path() / "good.avi";
  {
    cv::VideoWriter writer(good.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30,
                           cv::Size(32, 24), true);
    ASSERT_TRUE(writer.isOpened()) << "no XVID writer in this OpenCV";
    for (int i = 0; i < 5; ++i) writer.write(Pattern(32, 24));
  }
  WallpaperInfo info;
  info.type = WallpaperType::Video;
  for (const fs::path& file : {broken, folder_.path() / "absent.mp4"}) {
    info.path = file;
    EXPECT_FALSE(media_.Show(info, {{Rect{0, 0, 32, 24}, 0}})) << file;
    EXPECT_EQ(shell_.Messages().back(), std::string(kVideoMessage) + "\n\n" + file.string());
  }
  const std::size_t messages = shell_.Messages().size();
  info.path = good;
  EXPECT_TRUE(media_.Show(info, {{Rect{0, 0, 32, 24}, 0}}));
  media_.StopAll();
  EXPECT_EQ(shell_.Messages().size(), messages);
}

}  // namespace
}  // namespace quor
