// Video playback behind the icons, on a private Xvfb (1920 × 1080):
// - the second pass per frame (decode the kept file straight into the window's picture in
//   memory shared with the server, show it) against decoding the same file alone into a picture; drawing should add
//   less than 15 %;
// - the first pass per frame (decode, scale, crop, keep, draw) of a 1080p H.264 source and of
//   a 720p one scaled up, against decoding the source; "length_ratio" is the pass's time over
//   the video's length (at most 1 for the wallpaper to play at the source's speed throughout);
// - processor time of three seconds of playback while the area is covered, against while
//   it is visible (covered should cost next to nothing);
// - reading a 4K picture as package pictures are read (regular file only, size bound,
//   header checked, decoded from memory) against OpenCV's own imread of the same file:
//   the checks should cost next to nothing.
#include <benchmark/benchmark.h>
#include <time.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "platform/desktop.h"
#include "platform/media_codec.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "wallpaper/background_window.h"
#include "wallpaper/media.h"
#include "wallpaper/picture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

cv::Mat Picture(int width, int height, int frame) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) row[x] = {static_cast<uint8_t>(x + frame), static_cast<uint8_t>(y), 128};
  }
  cv::circle(image, {(frame * 17) % width, height / 2}, height / 6, {255, 255, 255}, cv::FILLED);
  return image;
}

void WriteVideo(const fs::path& file, int width, int height, int frames, int fourcc) {
  cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG, fourcc, 30, cv::Size(width, height), true);
  for (int i = 0; i < frames; ++i) writer.write(Picture(width, height, i));
}

// The kept file as the program writes it.
void WriteKept(const fs::path& file, int width, int height, int frames) {
  const auto writer = quor::platform::CreateVideo(file, 30, width, height);
  for (int i = 0; i < frames; ++i) {
    const cv::Mat picture = Picture(width, height, i);
    writer->Write({picture.data, width, height, picture.step[0]});
  }
}

const int kXvid = cv::VideoWriter::fourcc('X', 'V', 'I', 'D');
const int kH264 = cv::VideoWriter::fourcc('a', 'v', 'c', '1');

// One X server and desktop for all media benchmarks.
struct Stage {
  Stage() : server(quor::test::XServer::Kind::Xvfb, "1920x1080x24") {
    desktop = quor::platform::OpenDesktop();
    background = std::make_unique<quor::BackgroundWindow>(*desktop);
    background->Create();
    background->Position(quor::DisplayMode::Main);
    source = folder.path() / "source.avi";
    h264 = folder.path() / "source.mp4";
    kept = folder.path() / "kept.avi";
    WriteVideo(source, 1280, 720, 90, kXvid);
    WriteVideo(h264, 1920, 1080, 90, kH264);
    WriteKept(kept, 1920, 1080, 90);
  }
  quor::test::TempDir folder;
  quor::test::XServer server;
  std::unique_ptr<quor::platform::Desktop> desktop;
  std::unique_ptr<quor::BackgroundWindow> background;
  fs::path source, h264, kept;
};

Stage& GetStage() {
  static Stage stage;
  return stage;
}

// The next frame as the program reads it, back at the start after the last.
bool ReadLooping(quor::platform::VideoReader& video, quor::platform::Image& frame, const quor::platform::FrameCrop& crop,
                 int width, int height, int bytesPerPixel) {
  if (video.ReadScaled(frame, crop, width, height, bytesPerPixel)) return true;
  video.Rewind();
  return video.ReadScaled(frame, crop, width, height, bytesPerPixel);
}

bool ReadLooping(quor::platform::VideoReader& video, quor::platform::Image& frame) {
  if (video.Read(frame)) return true;
  video.Rewind();
  return video.Read(frame);
}

const quor::Rect kArea{0, 0, 1920, 1080};

void BM_SecondPassFrame(benchmark::State& state) {
  Stage& stage = GetStage();
  const auto video = quor::platform::OpenVideo(stage.kept, quor::platform::Decoding::Light);
  const int bytesPerPixel = stage.desktop->FrameBytesPerPixel();
  // Into the window's own picture, as the program decodes (when the server shares it).
  quor::platform::Image own;
  for (auto _ : state) {
    quor::platform::Image inPlace = stage.desktop->FrameTarget(kArea);
    quor::platform::Image& frame = inPlace.Empty() ? own : inPlace;
    ReadLooping(*video, frame, {}, 1920, 1080, bytesPerPixel);
    stage.desktop->DrawFrame(kArea, frame.View());
  }
}
BENCHMARK(BM_SecondPassFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The reference: the same file decoded into a picture, nothing drawn.
void BM_DecodeKeptOnly(benchmark::State& state) {
  const auto video = quor::platform::OpenVideo(GetStage().kept, quor::platform::Decoding::Light);
  quor::platform::Image frame;
  for (auto _ : state) benchmark::DoNotOptimize(ReadLooping(*video, frame));
}
BENCHMARK(BM_DecodeKeptOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// What the first pass does for each frame, without waiting for the frame's time.
void BM_FirstPassFrame(benchmark::State& state) {
  Stage& stage = GetStage();
  const fs::path& file = state.range(0) == 0 ? stage.h264 : stage.source;
  const auto video = quor::platform::OpenVideo(file);
  const auto writer = quor::platform::CreateVideo(stage.folder.path() / "first.avi", 30, 1920, 1080);
  const quor::Fit fit = quor::FitToArea(video->Width(), video->Height(), 1920, 1080);
  const quor::platform::FrameCrop crop = quor::SourceCrop(fit, video->Width(), video->Height(), 1920, 1080);
  const int bytesPerPixel = stage.desktop->FrameBytesPerPixel();
  quor::platform::Image own;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    quor::platform::Image inPlace = stage.desktop->FrameTarget(kArea);
    quor::platform::Image& fitted = inPlace.Empty() ? own : inPlace;
    ReadLooping(*video, fitted, crop, 1920, 1080, bytesPerPixel);
    writer->Write(fitted.View());
    stage.desktop->DrawFrame(kArea, fitted.View());
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.counters["length_ratio"] = took.count() / (static_cast<double>(state.iterations()) / 30.0);
}
BENCHMARK(BM_FirstPassFrame)->Arg(0)->Arg(1)->ArgNames({"scaled720p"})->Unit(benchmark::kMillisecond);

void BM_DecodeSourceOnly(benchmark::State& state) {
  const auto video = quor::platform::OpenVideo(state.range(0) == 0 ? GetStage().h264 : GetStage().source);
  quor::platform::Image frame;
  for (auto _ : state) benchmark::DoNotOptimize(ReadLooping(*video, frame));
}
BENCHMARK(BM_DecodeSourceOnly)->Arg(0)->Arg(1)->ArgNames({"scaled720p"})->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Three seconds of real playback; the reported time is the processor time it took.
void Playback(benchmark::State& state, bool covered) {
  Stage& stage = GetStage();
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
  const xcb_window_t cover = xcb_generate_id(other);
  const uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(other, XCB_COPY_FROM_PARENT, cover, screen->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  if (covered) xcb_map_window(other, cover);
  std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));

  quor::WallpaperInfo info;
  info.type = quor::WallpaperType::Video;
  info.path = stage.kept;  // already the area's size: the first pass is short
  for (auto _ : state) {
    quor::MediaPlayer media(*stage.desktop, nullptr, stage.folder.path() / "Temp videos");
    media.Show(info, {{kArea, 0}});
    std::this_thread::sleep_for(4s);  // past the first pass
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(3s);
    state.SetIterationTime(ProcessCpuSeconds() - before);
    media.StopAll();
  }
  xcb_disconnect(other);
}

void BM_PlaybackVisible(benchmark::State& state) { Playback(state, false); }
void BM_PlaybackCovered(benchmark::State& state) { Playback(state, true); }
BENCHMARK(BM_PlaybackVisible)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackCovered)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 3840 × 2160 picture written once, as PNG and as JPEG.
struct Pictures {
  Pictures() {
    const cv::Mat picture = Picture(3840, 2160, 7);
    png = folder.path() / "picture.png";
    jpeg = folder.path() / "picture.jpg";
    cv::imwrite(png.string(), picture);
    cv::imwrite(jpeg.string(), picture);
  }
  quor::test::TempDir folder;
  fs::path png, jpeg;
};

const Pictures& GetPictures() {
  static Pictures pictures;
  return pictures;
}

void BM_ReadImageFile(benchmark::State& state) {
  const fs::path& file = state.range(0) == 0 ? GetPictures().png : GetPictures().jpeg;
  for (auto _ : state) benchmark::DoNotOptimize(quor::ReadImageFile(file).image.Data());
}
BENCHMARK(BM_ReadImageFile)->Arg(0)->Arg(1)->ArgNames({"jpeg"})->Unit(benchmark::kMillisecond);

void BM_Imread(benchmark::State& state) {
  const fs::path& file = state.range(0) == 0 ? GetPictures().png : GetPictures().jpeg;
  for (auto _ : state) benchmark::DoNotOptimize(cv::imread(file.string(), cv::IMREAD_COLOR).data);
}
BENCHMARK(BM_Imread)->Arg(0)->Arg(1)->ArgNames({"jpeg"})->Unit(benchmark::kMillisecond);

}  // namespace
