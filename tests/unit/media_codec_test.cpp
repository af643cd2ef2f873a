// The media codec port on its own: what the wallpaper's media code relies on of any
// realisation (nothing thrown, the kept file's format, pixels reused frame to frame, rows
// read by their stride), checked against OpenCV itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/debug_log.h"
#include "platform/media_codec.h"
#include "support/temp_dir.h"
#include "wallpaper/picture.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

cv::Mat Pattern(int width, int height, int shift = 0) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(x * 5 + shift), static_cast<uint8_t>(y * 5),
                                   static_cast<uint8_t>(x + y)};
    }
  }
  return image;
}

platform::BgrImage View(const cv::Mat& image) { return {image.data, image.cols, image.rows, image.step[0]}; }

// The image's pixels as a packed matrix, for comparing with OpenCV's results.
cv::Mat Packed(const platform::Image& image) {
  cv::Mat packed(image.Height(), image.Width(), CV_8UC3);
  for (int y = 0; y < image.Height(); ++y) std::memcpy(packed.ptr(y), image.Row(y), packed.cols * 3);
  return packed;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Alike to within the rounding of two bilinear scalers: a row read with the wrong stride
// differs by far more.
bool Near(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels()) < 2.0;
}

std::string Encode(const char* extension, const cv::Mat& image) {
  std::vector<uchar> encoded;
  EXPECT_TRUE(cv::imencode(extension, image, encoded));
  return {encoded.begin(), encoded.end()};
}

TEST(MediaCodecTest, PicturesThatDoNotDecodeGiveNothingAndNothingIsThrown) {
  const std::string png = Encode(".png", Pattern(64, 48));
  const std::string jpeg = Encode(".jpg", Pattern(64, 48));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"not a picture", "GIF89a and so on"},
      {"a PNG cut in its data", png.substr(0, png.size() / 2)},
      {"a JPEG cut after its header", jpeg.substr(0, 200)},
      {"a PNG header before noise", png.substr(0, 33) + std::string(4000, '\x5A')},
  };
  for (const auto& c : cases) {
    std::optional<platform::Image> decoded;
    EXPECT_NO_THROW(decoded = platform::DecodeImage(c.bytes)) << c.what;
    EXPECT_FALSE(decoded && !decoded->Empty()) << c.what;
  }
  // What does decode is what OpenCV reads, row by row.
  const auto decoded = platform::DecodeImage(png);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(Same(Packed(*decoded), Pattern(64, 48)));
}

TEST(MediaCodecTest, ScalingAndCroppingReadRowsByTheirStride) {
  // The picture inside a wider buffer: each row is followed by bytes that are not its own.
  const cv::Mat packed = Pattern(90, 60);
  cv::Mat wide(60, 97, CV_8UC3, cv::Scalar(255, 0, 255));
  packed.copyTo(wide(cv::Rect(0, 0, 90, 60)));
  const platform::BgrImage strided{wide.data, 90, 60, wide.step[0]};

  platform::Image scaled;
  ASSERT_TRUE(platform::ScaleImage(strided, 160, 120, scaled));
  cv::Mat expected;
  cv::resize(packed, expected, cv::Size(160, 120), 0, 0, cv::INTER_LINEAR);
  EXPECT_TRUE(Near(Packed(scaled), expected));
  const std::uint8_t* pixels = scaled.Data();
  ASSERT_TRUE(platform::ScaleImage(View(packed), 160, 120, scaled));
  EXPECT_EQ(scaled.Data(), pixels) << "a target of the right size keeps its pixels";

  // Covering a 64 × 40 area: scaled to 64 × 42 and cropped one row from the top; and the
  // unscaled crop of a picture as wide as the area.
  platform::Image scratch, fitted;
  const Fit fit = FitToArea(90, 60, 64, 40);
  ASSERT_TRUE(Cover(strided, fit, 64, 40, false, scratch, fitted));
  cv::Mat whole;
  cv::resize(packed, whole, cv::Size(fit.scaledWidth, fit.scaledHeight), 0, 0, cv::INTER_LINEAR);
  EXPECT_TRUE(Near(Packed(fitted), whole(cv::Rect(fit.offsetX, fit.offsetY, 64, 40))));
  ASSERT_FALSE(FitToArea(90, 60, 90, 50).scaled);
  ASSERT_TRUE(Cover(strided, FitToArea(90, 60, 90, 50), 90, 50, false, scratch, fitted));
  EXPECT_TRUE(Same(Packed(fitted), packed(cv::Rect(0, 0, 90, 50))));
  EXPECT_FALSE(Cover(strided, Fit{90, 60, 10, 0, false}, 90, 50, false, scratch, fitted)) << "a crop beyond the picture";
}

TEST(MediaCodecTest, FramesRoundTripThroughTheKeptFileFormat) {
  test::TempDir folder;
  const fs::path file = folder.path() / "monitor0.avi";
  {
    const auto writer = platform::CreateVideo(file, 25, 64, 48);
    ASSERT_TRUE(writer) << "no XVID writer here";
    for (int i = 0; i < 12; ++i) {
      // Channels far apart, so a swap of blue and red shows through the lossy codec.
      const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(200, 90, 10 + i));
      EXPECT_TRUE(writer->Write(View(frame)));
    }
    EXPECT_FALSE(writer->Write(View(Pattern(32, 24)))) << "a frame of another size";
  }
  // The file kept by earlier versions of the program: XVID in AVI.
  cv::VideoCapture direct(file.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(direct.isOpened());
  EXPECT_EQ(static_cast<int>(direct.get(cv::CAP_PROP_FOURCC)), cv::VideoWriter::fourcc('X', 'V', 'I', 'D'));

  const auto reader = platform::OpenVideo(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Width(), 64);
  EXPECT_EQ(reader->Height(), 48);
  EXPECT_DOUBLE_EQ(reader->FramesPerSecond(), 25);
  EXPECT_EQ(reader->FrameCount(), 12);
  EXPECT_EQ(reader->Position(), 0);

  platform::Image frame;
  ASSERT_TRUE(reader->Read(frame));
  ASSERT_EQ(frame.Width(), 64);
  ASSERT_EQ(frame.Height(), 48);
  const cv::Scalar mean = cv::mean(Packed(frame));
  EXPECT_NEAR(mean[0], 200, 8) << "blue";
  EXPECT_NEAR(mean[2], 10, 8) << "red";
  const std::uint8_t* pixels = frame.Data();
  int frames = 1;
  while (reader->Read(frame)) {
    ++frames;
    EXPECT_EQ(frame.Data(), pixels) << "each frame is decoded into the same pixels";
  }
  EXPECT_EQ(frames, 12);
  EXPECT_EQ(reader->Position(), reader->FrameCount()) << "the end, not a failure";
  ASSERT_TRUE(reader->Rewind());
  EXPECT_EQ(reader->Position(), 0);
  EXPECT_TRUE(reader->Read(frame));
}

// A 64 × 48 clip of 12 frames in the kept file's format.
fs::path SmallClip(const fs::path& file) {
  const auto writer = platform::CreateVideo(file, 25, 64, 48);
  EXPECT_TRUE(writer);
  for (int i = 0; i < 12 && writer; ++i) EXPECT_TRUE(writer->Write(View(Pattern(64, 48, i))));
  return file;
}

bool ReadsAFrame(const fs::path& file) {
  const auto reader = platform::OpenVideo(file);
  platform::Image frame;
  return reader && reader->Read(frame) && !frame.Empty();
}

// The AVI's headers (main header and the picture's format) made to claim width × height:
// the frames inside stay 64 × 48.
std::string ClaimingSize(std::string avi, std::uint32_t width, std::uint32_t height) {
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) avi[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::size_t main = avi.find("avih");
  const std::size_t format = avi.find("strf");
  EXPECT_NE(main, std::string::npos);
  EXPECT_NE(format, std::string::npos);
  if (main == std::string::npos || format == std::string::npos) return avi;
  put(main + 8 + 32, width);
  put(main + 8 + 36, height);
  put(format + 8 + 4, width);
  put(format + 8 + 8, height);
  return avi;
}

// A file whose headers claim frames of 16384 × 16384 would have the decoder allocate
// gigabytes: refused on what it claims, before a frame is decoded.
TEST(MediaCodecTest, AVideoClaimingHugeFramesIsRefusedBeforeDecoding) {
  test::TempDir folder;
  const std::string avi = test::ReadFile(SmallClip(folder.path() / "clip.avi"));
  const struct {
    std::uint32_t width, height;
    bool opens;
  } cases[] = {{16384, 16384, false}, {8192, 4353, false}, {64, 48, true}};
  for (const auto& c : cases) {
    const fs::path file = folder.path() / fmt::format("{}x{}.avi", c.width, c.height);
    test::WriteFile(file, ClaimingSize(avi, c.width, c.height));
    DebugLogCapture log;
    EXPECT_EQ(platform::OpenVideo(file) != nullptr, c.opens) << file;
    if (c.opens) continue;
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(fmt::format(
                                 "Couldn't open a video: its frames of {} x {} pixels are too large", c.width,
                                 c.height))))
        << file;
  }
}

// Only the file itself is read: a playlist naming another file, or a path naming another
// protocol, is refused (a package could otherwise read any file of ours, or the network).
TEST(MediaCodecTest, APlaylistOrAnotherProtocolIsNotFollowed) {
  test::TempDir folder;
  const fs::path clip = SmallClip(folder.path() / "clip.avi");
  ASSERT_TRUE(ReadsAFrame(clip));
  test::WriteFile(folder.path() / "list.ffconcat", "ffconcat version 1.0\nfile 'clip.avi'\n");
  test::WriteFile(folder.path() / "list.m3u8",
                  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.avi\n#EXT-X-ENDLIST\n");
  for (const fs::path& file : {folder.path() / "list.ffconcat", folder.path() / "list.m3u8",
                               fs::path("concat:" + clip.string() + "|" + clip.string())}) {
    DebugLogCapture log;
    EXPECT_FALSE(ReadsAFrame(file)) << file;
  }
}

// FFmpeg's own lines ("[png @ 0x…] …") go into our log, never to the terminal.
TEST(MediaCodecTest, TheLibrariesOwnLinesGoIntoOurLog) {
  test::TempDir folder;
  test::WriteFile(folder.path() / "list.ffconcat", "ffconcat version 1.0\nfile 'clip.avi'\n");
  DebugLogCapture log;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(platform::OpenVideo(folder.path() / "list.ffconcat"));
  const std::string terminal = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(terminal, "");
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::AllOf(::testing::StartsWith("FFmpeg: ["),
                                                                 ::testing::EndsWith("\n"))));
}

TEST(MediaCodecTest, VideosThatCannotBeOpenedGiveNothing) {
  test::TempDir folder;
  const fs::path noise = folder.path() / "noise.avi";
  test::WriteFile(noise, std::string(4096, '\x42'));
  for (const fs::path& file : {noise, folder.path() / "absent.avi"}) {
    std::unique_ptr<platform::VideoReader> reader;
    EXPECT_NO_THROW(reader = platform::OpenVideo(file)) << file;
    EXPECT_FALSE(reader) << file;
  }
  EXPECT_FALSE(platform::CreateVideo(folder.path() / "no such folder" / "monitor0.avi", 25, 64, 48));
  EXPECT_FALSE(platform::CreateVideo(folder.path() / "empty.avi", 25, 0, 48));
}

// Every kind of PNG decodes to the colours it had before (OpenCV's reading in colour: alpha
// dropped, 16 bits cut to 8, grey made colour).
TEST(MediaCodecTest, EveryKindOfPngGivesItsColours) {
  const cv::Mat colour = Pattern(33, 17);
  cv::Mat grey, alpha, deep, deepGrey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(colour, alpha, cv::COLOR_BGR2BGRA);
  alpha.col(3).setTo(cv::Scalar(1, 2, 3, 40));
  colour.convertTo(deep, CV_16UC3, 257.0);
  grey.convertTo(deepGrey, CV_16UC1, 257.0);
  for (const auto& [what, picture] : {std::pair{"colour", colour}, std::pair{"grey", grey}, std::pair{"alpha", alpha},
                                      std::pair{"16 bits", deep}, std::pair{"16-bit grey", deepGrey}}) {
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", picture, png)) << what;
    const auto decoded = platform::DecodeImage(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    ASSERT_TRUE(decoded) << what;
    EXPECT_TRUE(Same(Packed(*decoded), cv::imdecode(png, cv::IMREAD_COLOR))) << what;
  }
}

// A camera's JPEG held turned a quarter to the left (EXIF orientation 6) is shown turned a
// quarter clockwise, as it was before.
TEST(MediaCodecTest, CameraPicturesAreTurnedUpright) {
  cv::Mat picture(23, 37, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(255, 255, 255));  // the top-left corner
  const std::string jpeg = Encode(".jpg", picture);
  const std::string exif("\xFF\xE1\x00\x22" "Exif\0\0" "II\x2A\0\x08\0\0\0" "\x01\0"
                         "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0" "\0\0\0\0", 36);
  const auto turned = platform::DecodeImage(jpeg.substr(0, 2) + exif + jpeg.substr(2));
  ASSERT_TRUE(turned);
  ASSERT_EQ(turned->Width(), 23);
  ASSERT_EQ(turned->Height(), 37);
  EXPECT_GT(turned->Row(3)[(23 - 4) * 3], 200) << "the top-left corner is now top right";
  EXPECT_LT(turned->Row(3)[3 * 3], 50);
  // Without the block the picture stays as it is.
  const auto plain = platform::DecodeImage(jpeg);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Width(), 37);
  EXPECT_GT(plain->Row(3)[3 * 3], 200);
}

// Frames as videos are played: the cover's rectangle of the frame scaled in one step, in
// the desktop's four-byte layout (alpha opaque) or in three bytes. The middle half of the
// frame is coloured and the sides black: a crop taken elsewhere, or the whole frame
// squeezed, shows black near the edges; a blue/red swap shows in the channels.
TEST(MediaCodecTest, VideoFramesAreCroppedAndScaledIntoEitherLayoutInOneStep) {
  test::TempDir folder;
  const fs::path file = folder.path() / "bands.avi";
  {
    const auto writer = platform::CreateVideo(file, 25, 128, 48);
    ASSERT_TRUE(writer);
    cv::Mat frame(48, 128, CV_8UC3, cv::Scalar(0, 0, 0));
    frame(cv::Rect(32, 0, 64, 48)).setTo(cv::Scalar(220, 120, 30));
    cv::Mat bgra;
    cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
    for (int i = 0; i < 6; ++i) {
      const platform::BgrImage view = i % 2 ? View(frame)
                                            : platform::BgrImage{bgra.data, 128, 48, bgra.step[0], 4};
      ASSERT_TRUE(writer->Write(view)) << "frames of either layout are kept";
    }
  }
  const platform::FrameCrop crop = SourceCrop(FitToArea(128, 48, 96, 72), 128, 48, 96, 72);
  EXPECT_EQ(std::vector<int>({crop.x, crop.y, crop.width, crop.height}), std::vector<int>({32, 0, 64, 48}));

  const auto reader = platform::OpenVideo(file);
  ASSERT_TRUE(reader);
  for (const int bytesPerPixel : {4, 3}) {
    SCOPED_TRACE(bytesPerPixel);
    platform::Image frame;
    ASSERT_TRUE(reader->ReadScaled(frame, crop, 96, 72, bytesPerPixel));
    ASSERT_EQ(frame.BytesPerPixel(), bytesPerPixel);
    ASSERT_EQ(frame.Width(), 96);
    ASSERT_EQ(frame.Height(), 72);
    EXPECT_GE(frame.Stride(), 96u * bytesPerPixel);
    for (const int y : {0, 36, 71}) {
      for (const int x : {3, 48, 92}) {
        const std::uint8_t* pixel = frame.Row(y) + x * bytesPerPixel;
        EXPECT_NEAR(pixel[0], 220, 25) << x << "," << y << " blue";
        EXPECT_NEAR(pixel[2], 30, 25) << x << "," << y << " red";
        if (bytesPerPixel == 4) {
          EXPECT_EQ(pixel[3], 255) << x << "," << y << " opaque";
        }
      }
    }
    const std::uint8_t* pixels = frame.Data();
    ASSERT_TRUE(reader->ReadScaled(frame, crop, 96, 72, bytesPerPixel));
    EXPECT_EQ(frame.Data(), pixels) << "the next frame goes into the same pixels";
  }
  platform::Image frame;
  EXPECT_FALSE(reader->ReadScaled(frame, {100, 0, 64, 48}, 96, 72, 4)) << "a rectangle beyond the frame";
  EXPECT_FALSE(reader->ReadScaled(frame, {}, 96, 72, 2)) << "no such layout";
}

// Where the system offers no hardware decoder (as here) videos decode in software, and the
// log says so once for the process, not once a video.
TEST(MediaCodecTest, WithoutHardwareDecodingVideosAreDecodedInSoftware) {
  test::TempDir folder;
  const fs::path file = folder.path() / "clip.avi";
  {
    const auto writer = platform::CreateVideo(file, 25, 64, 48);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Write(View(Pattern(64, 48, i))));
  }
  DebugLogCapture log;
  for (int i = 0; i < 3; ++i) {
    const auto reader = platform::OpenVideo(file);
    ASSERT_TRUE(reader);
    platform::Image frame;
    EXPECT_TRUE(reader->ReadScaled(frame, {}, 64, 48, 4));
  }
  int said = 0;
  for (const std::string& line : log.Lines()) said += line.starts_with("Video decoding in software") ? 1 : 0;
  EXPECT_LE(said, 1);
}

}  // namespace
}  // namespace quor
