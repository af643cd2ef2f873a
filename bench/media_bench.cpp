// Video playback behind the icons, on a private Xvfb (1920 × 1080):
// - the second pass per frame (decode the kept file, draw through shared memory) against
//   decoding the same file alone; drawing should add less than 15 %;
// - the first pass per frame (decode, scale, crop, keep, draw) against decoding the source;
// - processor time of three seconds of playback while the area is covered, against while
//   it is visible (covered should cost next to nothing);
// - reading a 4K picture as package pictures are read (regular file only, size bound,
//   header checked, decoded from memory) against OpenCV's own imread of the same file:
//   the checks should cost next to nothing.
#include <benchmark/benchmark.h>
#include <time.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "platform/desktop.h"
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

void WriteVideo(const fs::path& file, int width, int height, int frames) {
  cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30,
                         cv::Size(width, height), true);
  for (int i = 0; i < frames; ++i) writer.write(Picture(width, height, i));
}

// One X server and desktop for all media benchmarks.
struct Stage {
  Stage() : server(quor::test::XServer::Kind::Xvfb, "1920x1080x24") {
    desktop = quor::platform::OpenDesktop();
    background = std::make_unique<quor::BackgroundWindow>(*desktop);
    background->Create();
    background->Position(quor::DisplayMode::Main);
    source = folder.path() / "source.avi";
    kept = folder.path() / "kept.avi";
    WriteVideo(source, 1280, 720, 90);
    WriteVideo(kept, 1920, 1080, 90);
  }
  quor::test::TempDir folder;
  quor::test::XServer server;
  std::unique_ptr<quor::platform::Desktop> desktop;
  std::unique_ptr<quor::BackgroundWindow> background;
  fs::path source, kept;
};

Stage& GetStage() {
  static Stage stage;
  return stage;
}

bool ReadLooping(cv::VideoCapture& video, cv::Mat& frame) {
  if (video.read(frame)) return true;
  video.set(cv::CAP_PROP_POS_FRAMES, 0);
  return video.read(frame);
}

const quor::Rect kArea{0, 0, 1920, 1080};

void BM_SecondPassFrame(benchmark::State& state) {
  Stage& stage = GetStage();
  cv::VideoCapture video(stage.kept.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  for (auto _ : state) {
    ReadLooping(video, frame);
    stage.desktop->DrawFrame(kArea, {frame.data, frame.cols, frame.rows, frame.step[0]});
  }
}
BENCHMARK(BM_SecondPassFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeKeptOnly(benchmark::State& state) {
  cv::VideoCapture video(GetStage().kept.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  for (auto _ : state) benchmark::DoNotOptimize(ReadLooping(video, frame));
}
BENCHMARK(BM_DecodeKeptOnly)->Unit(benchmark::kMillisecond);

void BM_FirstPassFrame(benchmark::State& state) {
  Stage& stage = GetStage();
  cv::VideoCapture video(stage.source.string(), cv::CAP_FFMPEG);
  cv::VideoWriter writer((stage.folder.path() / "first.avi").string(), cv::CAP_FFMPEG,
                         cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30, cv::Size(1920, 1080), true);
  const quor::Fit fit = quor::FitToArea(1280, 720, 1920, 1080);
  cv::Mat frame, scaled;
  for (auto _ : state) {
    ReadLooping(video, frame);
    cv::resize(frame, scaled, cv::Size(fit.scaledWidth, fit.scaledHeight), 0, 0, cv::INTER_LINEAR);
    const cv::Mat fitted = scaled(cv::Rect(fit.offsetX, fit.offsetY, 1920, 1080)).clone();
    writer.write(fitted);
    stage.desktop->DrawFrame(kArea, {fitted.data, fitted.cols, fitted.rows, fitted.step[0]});
  }
}
BENCHMARK(BM_FirstPassFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeSourceOnly(benchmark::State& state) {
  cv::VideoCapture video(GetStage().source.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  for (auto _ : state) benchmark::DoNotOptimize(ReadLooping(video, frame));
}
BENCHMARK(BM_DecodeSourceOnly)->Unit(benchmark::kMillisecond);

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
