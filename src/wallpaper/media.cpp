#include "wallpaper/media.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "common/debug_log.h"
#include "common/stoppable_sleep.h"
#include "wallpaper/frame_pacer.h"
#include "common/text.h"
#include "common/thread.h"
#include "platform/media_codec.h"
#include "wallpaper/picture.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// A scaled side as an int; nothing when it is beyond the range (converting would be undefined).
std::optional<int> Side(double value) {
  if (!(value >= 0) || value >= static_cast<double>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

Fit FitToArea(int w, int h, int W, int H) {
  // A source that states no size (a 0 × 0 stream) would divide zero by zero below.
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return {};
  const double rw = static_cast<double>(w) / W;
  const double rh = static_cast<double>(h) / H;
  Fit fit;
  if (rw != 1 && rw <= rh) {
    const auto sh = Side(h / rw);
    if (!sh) return {};
    fit = {W, *sh, 0, 0, true};
  } else if (rh != 1 && rw > rh) {
    const auto sw = Side(w / rh);
    if (!sw) return {};
    fit = {*sw, H, 0, 0, true};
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

MediaPlayer::MediaPlayer(platform::Desktop& desktop, platform::Shell* shell, fs::path tempFolder)
    : desktop_(desktop), shell_(shell), tempFolder_(std::move(tempFolder)) {}

MediaPlayer::~MediaPlayer() { StopAll(); }

void MediaPlayer::Message(const char* text, const fs::path& file) {
  DebugLogF("{} ({})\n", text, PathToUtf8(file));
  // The file on a line of its own: which wallpaper failed is what the user needs to know.
  if (shell_) shell_->ShowMessage(std::string(text) + "\n\n" + PathToUtf8(file), kMessageCaption, platform::MessageIcon::Error);
}

namespace {
constexpr const char* kUnreadableVideo =
    "Couldn't open the video file. Try reinstalling the wallpaper or choose another wallpaper.";
}  // namespace

bool MediaPlayer::VideoDecodes(const fs::path& path) {
  // Only a regular file goes to the decoder: opening a FIFO would wait for a writer.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    DebugLogF("Couldn't read the video {}: not a regular file\n", PathToUtf8(path));
    Message(kUnreadableVideo, path);
    return false;
  }
  const std::unique_ptr<platform::VideoReader> probe = platform::OpenVideo(path);
  platform::Image frame;
  if (!probe || !probe->Read(frame) || frame.Empty()) {
    DebugLogF("Couldn't decode the video {}\n", PathToUtf8(path));
    Message(kUnreadableVideo, path);
    return false;
  }
  return true;
}

bool MediaPlayer::Show(const WallpaperInfo& info, const std::vector<MediaArea>& areas) {
  if (info.type == WallpaperType::Image) {
    bool drawn = false;
    for (const auto& area : areas) {
      // Nothing a picture does may end the program: it would be restored, and fail, at
      // every start.
      try {
        drawn = DrawImage(info.path, area.area) || drawn;
      } catch (const std::exception& failure) {
        DebugLogF("Image drawing failed: {}\n", failure.what());
      }
    }
    return drawn;
  }
  try {
    if (!VideoDecodes(info.path)) return false;
  } catch (const std::exception& failure) {
    DebugLogF("Video check failed: {}\n", failure.what());
    return false;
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
  return true;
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

bool MediaPlayer::DrawImage(const fs::path& path, const Rect& area) {
  constexpr const char* kUnreadable =
      "Couldn't open the image file. Try reinstalling the wallpaper or choose another image.";
  const DecodedImage decoded = ReadImageFile(path);
  if (decoded.image.Empty()) {
    DebugLogF("Couldn't read the image {}: {}\n", PathToUtf8(path), decoded.error);
    Message(kUnreadable, path);
    return false;
  }
  const int W = area.Width(), H = area.Height();
  if (W <= 0 || H <= 0) return false;
  const Fit fit = FitToArea(decoded.image.Width(), decoded.image.Height(), W, H);
  if (!FitWithinBounds(fit)) {
    DebugLogF("Couldn't fit the image {} of {} x {} to {} x {}\n", PathToUtf8(path), decoded.image.Width(),
              decoded.image.Height(), W, H);
    Message(kUnreadable, path);
    return false;
  }
  platform::Image scaled, picture;
  if (!Cover(decoded.image.View(), fit, W, H, false, scaled, picture)) {
    DebugLogF("Couldn't scale the image {} to {} x {}\n", PathToUtf8(path), W, H);
    return false;
  }
  std::lock_guard lock(drawingMutex_);
  desktop_.DrawFrame(area, picture.View());
  return true;
}

void MediaPlayer::PlayVideo(const fs::path& path, const Rect& area, std::stop_token stop, int monitorIndex) {
  constexpr const char* kUnreadable = kUnreadableVideo;
  // Only a regular file goes to the decoder: opening a FIFO would wait for a writer.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    DebugLogF("Couldn't read the video {}: not a regular file\n", PathToUtf8(path));
    Message(kUnreadable, path);
    return;
  }
  std::unique_ptr<platform::VideoReader> source = platform::OpenVideo(path);
  if (!source) {
    Message(kUnreadable, path);
    return;
  }
  const double fps = source->FramesPerSecond();
  // A source that states no rate would divide by zero; play it at 30 frames a second.
  const double rate = fps > 0 && std::isfinite(fps) ? fps : 30.0;
  FramePacer pacer(rate);
  const int W = area.Width(), H = area.Height();
  if (W <= 0 || H <= 0) return;
  const int width = source->Width();
  const int height = source->Height();
  const Fit fit = FitToArea(width, height, W, H);
  if (!FitWithinBounds(fit)) {
    DebugLogF("Couldn't fit the video {} of {} x {} to {} x {}\n", PathToUtf8(path), width, height, W, H);
    Message(kUnreadable, path);
    return;
  }

  fs::create_directories(tempFolder_, error);
  if (error) return;
  const std::string temp = fmt::format("{}/monitor{}.avi", PathToUtf8(tempFolder_), monitorIndex);
  // Removed however playback ends, a failure included; declared before the writer and the
  // reader of the file, so they have let go of it by then.
  struct RemoveOnExit {
    fs::path file;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } removeTemp{PathFromUtf8(temp)};
  // One that does not open writes nothing: the loop then finds no file and says so.
  std::unique_ptr<platform::VideoWriter> writer = platform::CreateVideo(removeTemp.file, rate, W, H);

  long long count = 0;
  bool hidden = false;
  // Shown: look again every 60 frames. Covered: at every call, each a third of a second
  // after the last (see `shown`), so a covered monitor wakes the thread 3 times a second
  // rather than at every frame.
  const auto checkVisibility = [&] {
    if (hidden || ++count % 60 == 0) hidden = !IsAreaVisible(area);
    return !hidden;
  };
  bool drawnOnce = false;
  const auto draw = [&](const platform::Image& frame) {
    std::lock_guard lock(drawingMutex_);
    desktop_.DrawFrame(area, frame.View());
    drawnOnce = true;
  };
  // Frames are shown on the source's clock. A covered monitor checks again after ten frames'
  // time and starts the clock afresh when uncovered, rather than racing to catch up.
  bool paused = true;
  const auto shown = [&](bool visible) {
    // A video chosen while paused shows its first frame, then waits.
    if (drawnOnce && WaitWhilePaused(stop)) {
      paused = true;
      return false;
    }
    if (!visible) {
      paused = true;
      SleepUntil(stop, FramePacer::Clock::now() + 10 * pacer.Interval());
      return false;
    }
    if (paused) pacer.Restart(FramePacer::Clock::now());
    paused = false;
    return true;
  };
  const auto onTime = [&] { return pacer.Show(FramePacer::Clock::now()); };
  const auto next = [&] { SleepUntil(stop, pacer.Advance()); };

  // Frames are decoded into the desktop's own picture where it offers it (then drawing
  // copies nothing), else into pixels of our own that are reused from frame to frame. Asked
  // at every frame: the window may have been made anew since.
  const int pixelBytes = desktop_.FrameBytesPerPixel();
  platform::Image own, inPlace;
  const auto target = [&]() -> platform::Image& {
    inPlace = desktop_.FrameTarget(area);
    return inPlace.Empty() ? own : inPlace;
  };

  // First pass: decode, scale and crop once (one conversion, straight into the pixels the
  // desktop draws), keeping the result.
  const platform::FrameCrop crop = SourceCrop(fit, width, height, W, H);
  while (!stop.stop_requested()) {
    if (!shown(checkVisibility())) continue;
    platform::Image& fitted = target();
    if (!source->ReadScaled(fitted, crop, W, H, pixelBytes)) break;
    // Every frame goes into the kept file; only those still on time are drawn.
    if (writer) writer->Write(fitted.View());
    if (onTime()) draw(fitted);
    next();
  }
  source.reset();
  writer.reset();  // completes the file

  // Second pass: the kept file, in a loop.
  if (!stop.stop_requested()) {
    std::unique_ptr<platform::VideoReader> loop = platform::OpenVideo(removeTemp.file, platform::Decoding::Light);
    const std::int64_t frames = loop ? loop->FrameCount() : 0;
    if (!loop || frames <= 0) {
      // Without a single frame the loop would rewind forever without sleeping.
      Message("Couldn't play the video. Try reinstalling the wallpaper or choose another wallpaper.", path);
    } else {
      paused = true;
      while (!stop.stop_requested()) {
        if (!shown(checkVisibility())) continue;
        platform::Image& frame = target();
        if (!loop->ReadScaled(frame, {}, W, H, pixelBytes)) {
          if (loop->Position() != loop->FrameCount()) {
            Message("Couldn't play the video. Try reinstalling the wallpaper or choose another wallpaper.", path);
            break;
          }
          // One that cannot go back to its start would spin here without sleeping.
          if (!loop->Rewind()) {
            Message("Couldn't play the video. Try reinstalling the wallpaper or choose another wallpaper.", path);
            break;
          }
          continue;
        }
        if (onTime()) draw(frame);
        next();
      }
    }
  }
}

void MediaPlayer::SetPaused(bool paused) {
  {
    std::lock_guard lock(pauseMutex_);
    paused_ = paused;
  }
  pauseChanged_.notify_all();
}

bool MediaPlayer::WaitWhilePaused(std::stop_token stop) {
  std::unique_lock lock(pauseMutex_);
  if (!paused_) return false;
  pauseChanged_.wait(lock, stop, [this] { return !paused_; });
  return true;
}

}  // namespace quor
