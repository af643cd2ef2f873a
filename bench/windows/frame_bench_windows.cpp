// Windows benchmark (run under Wine by bench/windows/run.sh): what drawing a video frame
// costs over decoding it, as ratios measured in one run, on the fake shell's desktop (on a
// thread of this process, so what is drawn reaches the screen).
//   first pass: decode a source frame + scale it to the monitor + draw it, against decode alone
//   loop:       decode a kept frame (already the monitor's size) + draw it, against decode alone
// Prints one line per measurement and the ratios; exit code 0 when every step worked.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "fake_shell/fake_shell.h"
#undef OpenDesktop  // <windows.h> makes it OpenDesktopW
#include "platform/desktop.h"
#include "platform/media_codec.h"

namespace {

namespace fs = std::filesystem;
using quor::platform::Image;

constexpr int kFrames = 60;
constexpr int kRounds = 7;

DWORD WINAPI ShellThread(void*) {
  quor::test::fake_shell::Run(quor::test::fake_shell::Layout::Classic, 600000);
  return 0;
}

// A moving gradient, so every frame differs and none compresses to nothing.
Image SourceFrame(int width, int height, int n) {
  Image frame(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame.Row(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x + n * 4);
      row[3 * x + 1] = static_cast<std::uint8_t>(y + n * 2);
      row[3 * x + 2] = static_cast<std::uint8_t>((x ^ y) + n);
    }
  }
  return frame;
}

bool WriteVideo(const fs::path& file, int width, int height) {
  auto writer = quor::platform::CreateVideo(file, 30, width, height);
  if (!writer) return false;
  for (int n = 0; n < kFrames; ++n) {
    if (!writer->Write(SourceFrame(width, height, n).View())) return false;
  }
  return true;
}

// The process's processor time so far, in milliseconds (every thread: drawing is partly
// finished later by the system's own threads).
double ProcessorMs() {
  FILETIME created, ended, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

// Processor milliseconds a frame of one pass over the whole video, each frame handed to `use`
// after it is read, counted until the work it left behind is done (a settling pause after the
// pass is counted for both kinds of pass); -1 when a frame does not read or `use` fails.
double PerFrame(const fs::path& file, const std::function<bool(Image&)>& use) {
  auto reader = quor::platform::OpenVideo(file);
  if (!reader) return -1;
  Image frame;
  const double start = ProcessorMs();
  for (int n = 0; n < kFrames; ++n) {
    if (!reader->Read(frame) || !use(frame)) return -1;
  }
  ::GdiFlush();
  ::Sleep(300);
  return (ProcessorMs() - start) / kFrames;
}

// The best of kRounds passes of each, taken in turns, so a busy moment of the machine
// weighs on both alike.
bool Compare(const fs::path& file, const std::function<bool(Image&)>& use, double& alone, double& used) {
  alone = used = 1e300;
  const std::function<bool(Image&)> nothing = [](Image&) { return true; };
  for (int round = 0; round < kRounds; ++round) {
    const double a = PerFrame(file, nothing), b = PerFrame(file, use);
    if (a <= 0 || b <= 0) return false;
    alone = std::min(alone, a);
    used = std::min(used, b);
  }
  return true;
}

int Fail(const char* what) {
  std::printf("frame_bench: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  const HANDLE shell = ::CreateThread(nullptr, 0, &ShellThread, nullptr, 0, nullptr);
  for (int i = 0; i < 250 && ::FindWindowW(L"Progman", nullptr) == nullptr; ++i) ::Sleep(20);
  if (shell == nullptr || ::FindWindowW(L"Progman", nullptr) == nullptr) return Fail("the fake shell did not start");
  auto desktop = quor::platform::OpenDesktop();
  if (!desktop || !desktop->CreateBackgroundWindow()) return Fail("no background window");
  const auto layout = desktop->Monitors();
  const int W = layout.primaryWidth, H = layout.primaryHeight;
  const quor::Rect area{0, 0, W, H};
  desktop->ShowBackgroundWindow(area);

  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const fs::path folder = fs::path(temp) / ("quor-frame-bench-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(folder);
  const fs::path source = folder / "source.avi", kept = folder / "kept.avi";
  // A 960 x 540 source (scaled up to the monitor, as a smaller video is), and the kept file
  // at the monitor's size, as the loop plays it.
  if (!WriteVideo(source, 960, 540) || !WriteVideo(kept, W, H)) return Fail("the videos could not be written");

  Image scaled;
  const std::function<bool(Image&)> scaleAndDraw = [&](Image& frame) {
    return quor::platform::ScaleImage(frame.View(), W, H, scaled) && desktop->DrawFrame(area, scaled.View());
  };
  const std::function<bool(Image&)> draw = [&](Image& frame) { return desktop->DrawFrame(area, frame.View()); };
  double sourceDecode = 0, sourceDrawn = 0, keptDecode = 0, keptDrawn = 0;
  const bool measured = Compare(source, scaleAndDraw, sourceDecode, sourceDrawn) &&
                        Compare(kept, draw, keptDecode, keptDrawn);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!measured) return Fail("a frame failed");
  std::printf("first pass, 960x540 to %dx%d: decoded alone %.2f ms, decoded + scaled + drawn %.2f ms of processor time a frame\n", W, H,
              sourceDecode, sourceDrawn);
  std::printf("loop, %dx%d: decoded alone %.2f ms, decoded + drawn %.2f ms of processor time a frame\n", W, H, keptDecode, keptDrawn);
  std::printf("ratio drawn/decoded: first pass %.2f, loop %.2f\n", sourceDrawn / sourceDecode, keptDrawn / keptDecode);
  std::fflush(stdout);
  desktop.reset();
  return 0;
}
