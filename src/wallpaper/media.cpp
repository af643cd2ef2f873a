#include "wallpaper/media.h"
#include "common/thread.h"

#include <fmt/format.h>

#include <condition_variable>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/debug_log.h"
#include "common/stoppable_sleep.h"
#include "common/text.h"

namespace quor {

namespace fs = std::filesystem;

Fit FitToArea(int w, int h, int W, int H) {
  const double rw = static_cast<double>(w) / W;
  const double rh = static_cast<double>(h) / H;
  Fit fit;
  if (rw != 1 && rw <= rh) {
    fit = {W, static_cast<int>(h / rw), 0, 0, true};
  } else if (rh != 1 && rw > rh) {
    fit = {static_cast<int>(w / rh), H, 0, 0, true};
  } else {
    return {W, H, 0, 0, false};
  }
  // The truncated quotient can fall a hair short of the area; the crop must stay inside.
  fit.scaledWidth = std::max(fit.scaledWidth, W);
  fit.scaledHeight = std::max(fit.scaledHeight, H);
  fit.offsetX = (fit.scaledWidth - W) / 2;
  fit.offsetY = (fit.scaledHeight - H) / 2;
  return fit;
}

namespace {

platform::BgrImage View(const cv::Mat& frame) {
  return {frame.data, frame.cols, frame.rows, frame.step[0]};
}

// Scales and crops `frame` to the area as the fit says.
cv::Mat Cover(const cv::Mat& frame, const Fit& fit, int W, int H, bool resizeWhenUnscaled) {
  cv::Mat scaled;
  if (fit.scaled || resizeWhenUnscaled) {
    cv::resize(frame, scaled, cv::Size(fit.scaledWidth, fit.scaledHeight), 0, 0, cv::INTER_LINEAR);
  } else {
    scaled = frame;
  }
  return scaled(cv::Rect(fit.offsetX, fit.offsetY, W, H)).clone();
}

}  // namespace

MediaPlayer::MediaPlayer(platform::Desktop& desktop, platform::Shell* shell, fs::path tempFolder)
    : desktop_(desktop), shell_(shell), tempFolder_(std::move(tempFolder)) {}

MediaPlayer::~MediaPlayer() { StopAll(); }

void MediaPlayer::Message(const char* text) {
  DebugLogF("{}\n", text);
  if (shell_) shell_->ShowMessage(text, kMessageCaption, platform::MessageIcon::Error);
}

void MediaPlayer::Show(const WallpaperInfo& info, const std::vector<MediaArea>& areas) {
  if (info.type == WallpaperType::Image) {
    for (const auto& area : areas) DrawImage(info.path, area.area);
    return;
  }
  std::lock_guard lock(threadsMutex_);
  for (const auto& area : areas) {
    threads_.push_back(StartThread([this, path = info.path, rect = area.area, index = area.monitorIndex](std::stop_token stop) {
      try {
        PlayVideo(path, rect, stop, index);
      } catch (const std::exception& failure) {
        DebugLogF("Video playback failed: {}\n", failure.what());
      }
    }));
  }
}

void MediaPlayer::StopAll() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.request_stop();
  threads.clear();  // joins
}

bool MediaPlayer::IsAreaVisible(const Rect& area) {
  int x = 0, y = 0;
  desktop_.BackgroundOrigin(x, y);
  return quor::IsAreaVisible(area, x, y, desktop_.Monitors().monitors, desktop_.WindowsTopFirst());
}

void MediaPlayer::DrawImage(const fs::path& path, const Rect& area) {
  const cv::Mat image = cv::imread(PathToUtf8(path), cv::IMREAD_COLOR);
  if (image.empty()) {
    Message("Couldn't open the image file. Try reinstalling the wallpaper or choose another image.");
    return;
  }
  const int W = area.Width(), H = area.Height();
  if (W <= 0 || H <= 0) return;
  const Fit fit = FitToArea(image.cols, image.rows, W, H);
  const cv::Mat picture = Cover(image, fit, W, H, false);
  std::lock_guard lock(drawingMutex_);
  desktop_.DrawFrame(area, View(picture));
}

void MediaPlayer::PlayVideo(const fs::path& path, const Rect& area, std::stop_token stop, int monitorIndex) {
  cv::VideoCapture source(PathToUtf8(path), cv::CAP_FFMPEG);
  if (!source.isOpened()) {
    Message("Couldn't open the video file. Try reinstalling the wallpaper or choose another wallpaper.");
    return;
  }
  const double fps = source.get(cv::CAP_PROP_FPS);
  // A source that states no rate would divide by zero; play it at 30 frames a second.
  const double rate = fps > 0 && std::isfinite(fps) ? fps : 30.0;
  const auto frameDelay = std::chrono::milliseconds(static_cast<int>(1000 / rate));
  const int W = area.Width(), H = area.Height();
  if (W <= 0 || H <= 0) return;
  const Fit fit = FitToArea(static_cast<int>(source.get(cv::CAP_PROP_FRAME_WIDTH)),
                            static_cast<int>(source.get(cv::CAP_PROP_FRAME_HEIGHT)), W, H);

  std::error_code error;
  fs::create_directories(tempFolder_, error);
  if (error) return;
  const std::string temp = fmt::format("{}/monitor{}.avi", PathToUtf8(tempFolder_), monitorIndex);
  cv::VideoWriter writer(temp, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), rate, cv::Size(W, H), true);

  long long count = 0;
  bool hidden = false;
  const auto checkVisibility = [&] {
    ++count;
    if (count % (hidden ? 10 : 60) == 0) hidden = !IsAreaVisible(area);
    return !hidden;
  };
  const auto draw = [&](const cv::Mat& frame) {
    std::lock_guard lock(drawingMutex_);
    desktop_.DrawFrame(area, View(frame));
  };

  // First pass: decode, scale and crop once, keeping the result.
  cv::Mat frame;
  while (!stop.stop_requested()) {
    if (checkVisibility()) {
      if (!source.read(frame)) break;
      const cv::Mat fitted = Cover(frame, fit, W, H, true);
      writer.write(fitted);
      draw(fitted);
    }
    SleepFor(stop, frameDelay);
  }
  source.release();
  writer.release();

  // Second pass: the kept file, in a loop.
  if (!stop.stop_requested()) {
    cv::VideoCapture loop(temp, cv::CAP_FFMPEG);
    const double frames = loop.isOpened() ? loop.get(cv::CAP_PROP_FRAME_COUNT) : 0;
    if (!loop.isOpened() || frames <= 0) {
      // Without a single frame the loop would rewind forever without sleeping.
      Message("Couldn't play the video. Try reinstalling the wallpaper or choose another wallpaper.");
    } else {
      while (!stop.stop_requested()) {
        if (checkVisibility()) {
          if (!loop.read(frame)) {
            if (loop.get(cv::CAP_PROP_POS_FRAMES) != loop.get(cv::CAP_PROP_FRAME_COUNT)) {
              Message("Couldn't play the video. Try reinstalling the wallpaper or choose another wallpaper.");
              break;
            }
            loop.set(cv::CAP_PROP_POS_FRAMES, 0);
            continue;
          }
          draw(frame);
        }
        SleepFor(stop, frameDelay);
      }
    }
    loop.release();
  }
  fs::remove(PathFromUtf8(temp), error);
}

}  // namespace quor
