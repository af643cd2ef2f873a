#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// A video whose frames say their own number (read back with NumberOnRow, numbered_frames.h).
namespace quor::test {

inline constexpr int kVideoBits = 10;
inline constexpr int kVideoFrames = 1 << kVideoBits;
inline constexpr double kVideoFps = 30;

// Frame n: a white stripe, then n's bits from the highest (white for 1), then a black stripe;
// 16:9 like the screen, so the program scales it without cropping.
inline constexpr int kStripe = 32;
inline const cv::Size kVideoSize((kVideoBits + 2) * kStripe, (kVideoBits + 2) * kStripe * 9 / 16);
inline cv::Mat NumberedFrame(int n) {
  constexpr int stripes = kVideoBits + 2;
  cv::Mat frame(kVideoSize, CV_8UC3, cv::Scalar(0, 0, 0));
  for (int i = 0; i < stripes - 1; ++i) {
    const bool white = i == 0 || ((n >> (kVideoBits - i)) & 1) != 0;
    if (white) frame(cv::Rect(i * kStripe, 0, kStripe, frame.rows)).setTo(cv::Scalar(255, 255, 255));
  }
  return frame;
}

// A Motion-JPEG video of `frames` numbered frames at kVideoFps; false when it cannot be written.
inline bool WriteNumberedVideo(const std::filesystem::path& file, int frames) {
  cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kVideoFps,
                         kVideoSize);
  if (!writer.isOpened()) return false;
  for (int n = 0; n < frames; ++n) writer.write(NumberedFrame(n));
  return true;
}

}  // namespace quor::test
