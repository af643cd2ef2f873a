// Whole-process measurements on a real desktop (Xvfb, openbox, xfce4-panel), each against a
// reference measured in the same run:
//   - start-up (exec until the port accepts) and idle memory and mapped libraries, against
//     the least Qt tray program (bench/reference_tray.cpp, built with the benchmarks);
//   - a video wallpaper at 1080p and 4K: frames shown a second in the first pass and the
//     loop (read from the screen: the frames carry their own number), the first pass's
//     length, processor time in the loop against mpv playing the same file with software
//     decoding (through X11 images like the program, and through its default OpenGL output,
//     drawn in software where there is no GPU), and covered against visible.
// Uses the fixed port: run it in a network namespace of its own (scripts/bench does).
//   quor_desktop_bench [--runs N] [--seconds S] [--only startup|video]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/desktop_probe.h"
#include "support/desktop_session.h"
#include "support/library_fixture.h"
#include "support/numbered_frames.h"
#include "support/program_process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

extern char** environ;

namespace quor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 38183;
constexpr int kBits = 10;  // frame numbers 0..1023
constexpr int kFps = 30;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// User and system time of the process, all its threads.
// Processor time of every thread of the process, to the nanosecond (the scheduler's own
// count): /proc/<pid>/stat counts in clock ticks, too coarse for a covered video's few
// milliseconds a second. The ticks where the scheduler's count cannot be read.
double ProcessorSeconds(pid_t pid) {
  std::error_code error;
  double seconds = 0;
  bool read = false;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long onCpu = 0;
    if (schedstat >> onCpu) {
      seconds += static_cast<double>(onCpu) / 1e9;
      read = true;
    }
  }
  if (read) return seconds;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessorRate(pid_t pid, Clock::duration span) {
  const double before = ProcessorSeconds(pid);
  const auto started = Clock::now();
  std::this_thread::sleep_for(span);
  return (ProcessorSeconds(pid) - before) / Seconds(Clock::now() - started);
}

double ResidentMiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int MappedLibraries(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const auto path = line.substr(slash);
    if (path.find(".so") != std::string::npos) files.insert(path);
  }
  return static_cast<int>(files.size());
}

bool PortAccepts() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return accepted;
}

// A child with the caller's environment plus `extra`; its standard output on a pipe when
// `output` is given.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int* output = nullptr) {
  std::vector<std::string> environment(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; })) {
      environment.push_back(text);
    }
  }
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipe, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (output == nullptr) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipe[1]);
    *output = pipe[0];
  }
  return pid;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (test::WaitForChildExit(pid, 5s) < 0) {
    ::kill(pid, SIGKILL);
    test::WaitForChildExit(pid, 5s);
  }
}

struct Desktop {
  explicit Desktop(const std::string& screen)
      : server(test::XServer::Kind::Xvfb, screen),
        session(test::DesktopSession::Kind::OpenboxPanel, server.display(), home.path()),
        probe(server.display()) {}
  test::TempDir home;
  test::XServer server;
  test::DesktopSession session;
  test::DesktopProbe probe;
};

// A home of the program's own: not its first run, and `wallpaper` saved as running.
void PrepareHome(const fs::path& home, const fs::path& wallpaper = {}) {
  nlohmann::json settings = {{"startedBefore", true}};
  if (!wallpaper.empty()) settings["runningWallpaper"] = wallpaper.string();
  const auto file = test::ProgramSettingsPath(home);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << settings.dump();
}

// ---- start-up and memory ---------------------------------------------------------------------

struct Footprint {
  std::vector<double> startup, resident, libraries, idle;
};

void StartupAndMemory(int runs) {
  Desktop desktop("1920x1080x24");
  if (!desktop.session.running()) {
    std::cerr << "the desktop did not start:\n" << desktop.session.Log();
    return;
  }
  const auto env = desktop.session.SessionEnvironment();
  Footprint ours, reference;
  for (int run = 0; run < runs; ++run) {
    {
      test::TempDir home;
      PrepareHome(home.path());
      test::WaitForFreePort(kPort, 10s);
      auto extra = env;
      extra.push_back("QUOR_DEBUG_OUTPUT=0");
      const auto started = Clock::now();
      test::ProgramProcess program(home.path(), desktop.server.display(), extra);
      while (!PortAccepts() && Clock::now() - started < 20s) std::this_thread::sleep_for(1ms);
      ours.startup.push_back(Seconds(Clock::now() - started) * 1000);
      std::this_thread::sleep_for(3s);  // settled: tray icon made, telemetry idle
      ours.resident.push_back(ResidentMiB(program.pid()));
      ours.libraries.push_back(MappedLibraries(program.pid()));
      ours.idle.push_back(ProcessorRate(program.pid(), 3s) * 1000);
      program.Terminate();
      program.WaitForExit();
    }
    {
      int output = -1;
      const auto started = Clock::now();
      const pid_t pid = Spawn({QUOR_REFERENCE_TRAY}, env, &output);
      pollfd ready{output, POLLIN, 0};
      char line[16] = {};
      if (::poll(&ready, 1, 20000) == 1 && ::read(output, line, sizeof line - 1) > 0) {
        reference.startup.push_back(Seconds(Clock::now() - started) * 1000);
      }
      ::close(output);
      std::this_thread::sleep_for(3s);
      reference.resident.push_back(ResidentMiB(pid));
      reference.libraries.push_back(MappedLibraries(pid));
      reference.idle.push_back(ProcessorRate(pid, 3s) * 1000);
      End(pid);
    }
  }
  const auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b, const char* unit) {
    const double x = Median(a), y = Median(b);
    // A reference of nothing (an idle program that never woke) has no ratio.
    const std::string ratio = y > 0 ? fmt::format("{:.2f}", x / y) : std::string("—");
    std::cout << fmt::format("| {} | {:.2f} {} | {:.2f} {} | {} |\n", name, x, unit, y, unit, ratio);
  };
  std::cout << fmt::format("\nStart-up and memory, median of {} runs (Xvfb 1920x1080, openbox, xfce4-panel)\n\n", runs)
            << "| measure | program | minimal Qt tray | ratio |\n|---|---|---|---|\n";
  row("exec → port accepting / → event loop", ours.startup, reference.startup, "ms");
  row("idle resident memory", ours.resident, reference.resident, "MiB");
  row("mapped shared libraries", ours.libraries, reference.libraries, "");
  row("idle processor time (ms per s)", ours.idle, reference.idle, "");
}

// ---- video ---------------------------------------------------------------------------------

// Frame n shows a band: a white stripe, n's bits from the highest (white for 1), a black
// stripe, across the whole width, between 60 % and 80 % of the height (clear of the panel);
// moving test pictures with noise elsewhere, so the decoder has real work.
bool MakeNumberedVideo(const fs::path& file, int width, int height, int seconds) {
  if (fs::exists(file)) return true;
  constexpr int stripes = kBits + 2;
  const int top = height * 6 / 10, band = height / 5, stripe = width / stripes;
  // Temporal noise brings the bit rate to that of camera footage (about 7 Mbit/s at 1080p).
  std::string filter = fmt::format("noise=alls=10:allf=t+u,drawbox=x=0:y={}:w=iw:h={}:color=black:t=fill", top, band);
  filter += fmt::format(",drawbox=x=0:y={}:w={}:h={}:color=white:t=fill", top, stripe, band);
  for (int i = 1; i <= kBits; ++i) {
    filter += fmt::format(",drawbox=x={}:y={}:w={}:h={}:color=white:t=fill:enable='eq(mod(floor(n/{}),2),1)'",
                          i * stripe, top, stripe, band, 1 << (kBits - i));
  }
  const fs::path partial = file.string() + ".part.mp4";
  const std::vector<std::string> argv = {
      "ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
      fmt::format("testsrc2=size={}x{}:rate={}:duration={}", width, height, kFps, seconds),
      "-vf", filter, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60",
      partial.string()};
  const pid_t pid = Spawn(argv, {});
  if (pid <= 0 || test::WaitForChildExit(pid, 600s) != 0) return false;
  fs::rename(partial, file);
  return true;
}

std::optional<int> FrameOnScreen(test::DesktopProbe& probe, int width, int y) {
  const auto row = probe.Row(0, y, width);
  if (row.size() != static_cast<std::size_t>(width)) return std::nullopt;
  return test::NumberOnRow(row, kBits);
}

// Frames advanced a second over `span`, sampled often enough to see every step.
double ShownRate(test::DesktopProbe& probe, int width, int y, int frames, Clock::duration span) {
  int advanced = 0;
  auto previous = FrameOnScreen(probe, width, y);
  const auto started = Clock::now();
  while (Clock::now() - started < span) {
    std::this_thread::sleep_for(50ms);
    const auto now = FrameOnScreen(probe, width, y);
    if (!now || !previous) {
      previous = now;
      continue;
    }
    advanced += ((*now - *previous) % frames + frames) % frames;
    previous = now;
  }
  return advanced / Seconds(Clock::now() - started);
}

struct VideoResult {
  std::string name;
  double firstPassRate = 0, firstPassLength = 0, transcodeLength = 0, loopRate = 0, loopCpu = 0, mpvCpu = 0, mpvGpuCpu = 0, coveredCpu = 0;
};

VideoResult Video(const std::string& name, int width, int height, int seconds, int measure, const fs::path& cache) {
  VideoResult result{name};
  const fs::path source = cache / fmt::format("numbered-noise-{}x{}-{}s.mp4", width, height, seconds);
  if (!MakeNumberedVideo(source, width, height, seconds)) {
    std::cerr << "could not make " << source << " (is ffmpeg installed?)\n";
    return result;
  }
  const int frames = seconds * kFps;
  Desktop desktop(fmt::format("{}x{}x24", width, height));
  if (!desktop.session.running()) return result;
  const fs::path version =
      desktop.home.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "media" / "1";
  fs::create_directories(version);
  fs::copy_file(source, version / "video.mp4");
  std::ofstream(version / "manifest.json") << test::MediaManifest("Media", "video", "video.mp4").dump();
  PrepareHome(desktop.home.path(), version / "video.mp4");
  const int y = height * 7 / 10;

  auto extra = desktop.session.SessionEnvironment();
  extra.push_back("QUOR_DEBUG_OUTPUT=0");
  test::WaitForFreePort(kPort, 10s);
  test::ProgramProcess program(desktop.home.path(), desktop.server.display(), extra);
  std::optional<int> first;
  const auto limit = Clock::now() + 120s;
  while (!(first = FrameOnScreen(desktop.probe, width, y)) && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  if (!first) {
    std::cerr << name << ": the video never showed\n" << program.Log();
    return result;
  }
  const auto firstAt = Clock::now();
  // The first pass: its rate over the middle of it, then its end where the numbers wrap.
  std::this_thread::sleep_for(1s);
  result.firstPassRate = ShownRate(desktop.probe, width, y, frames, std::chrono::seconds(seconds / 2));
  auto previous = FrameOnScreen(desktop.probe, width, y);
  const auto wrapLimit = firstAt + std::chrono::seconds(seconds * 5);
  while (Clock::now() < wrapLimit) {
    std::this_thread::sleep_for(20ms);
    const auto now = FrameOnScreen(desktop.probe, width, y);
    if (now && previous && *now < *previous) break;
    if (now) previous = now;
  }
  result.firstPassLength = (Seconds(Clock::now() - firstAt) + *first / double(kFps)) / seconds;

  std::this_thread::sleep_for(1s);
  result.loopRate = ShownRate(desktop.probe, width, y, frames, std::chrono::seconds(measure));
  result.loopCpu = ProcessorRate(program.pid(), std::chrono::seconds(measure));
  const auto window = desktop.session.OpenMaximizedWindow();
  if (window != 0) {
    std::this_thread::sleep_for(5s);  // past the next look at who covers the monitor
    result.coveredCpu = ProcessorRate(program.pid(), std::chrono::seconds(measure));
    desktop.session.CloseWindow(window);
  }
  program.Terminate();
  program.WaitForExit();

  // mpv, software decoding: drawing with X11's own images like the program, and with its
  // default output (OpenGL, which has no GPU here and is drawn by Mesa in software).
  for (const bool x11 : {true, false}) {
    const pid_t mpv = Spawn({"mpv", "--no-config", "--really-quiet", "--no-audio", "--hwdec=no",
                             x11 ? "--vo=x11" : "--vo=gpu", "--gpu-context=x11egl", "--fs", "--loop-file=inf", source.string()},
                            desktop.session.SessionEnvironment());
    std::this_thread::sleep_for(3s);
    if (mpv > 0 && !test::ProcessEnded(mpv)) {
      (x11 ? result.mpvCpu : result.mpvGpuCpu) = ProcessorRate(mpv, std::chrono::seconds(measure));
    }
    End(mpv);
  }

  // What the first pass is bound by: ffmpeg making the kept file with the same encoder
  // settings (MPEG-4 part 2 under the XVID tag, fixed quantiser 3, a key frame every 12,
  // no B-frames, every core), showing nothing.
  const fs::path kept = desktop.home.path() / "transcoded.avi";
  const auto transcodeStarted = Clock::now();
  const pid_t ffmpeg = Spawn({"ffmpeg", "-y", "-loglevel", "error", "-i", source.string(), "-an", "-c:v", "mpeg4",
                              "-vtag", "XVID", "-q:v", "3", "-g", "12", "-bf", "0", "-threads",
                              std::to_string(std::max(1u, std::thread::hardware_concurrency())), kept.string()},
                             {});
  if (ffmpeg > 0 && test::WaitForChildExit(ffmpeg, 600s) == 0) {
    result.transcodeLength = Seconds(Clock::now() - transcodeStarted) / seconds;
  }
  return result;
}

void Videos(int seconds, int measure, const fs::path& cache) {
  std::vector<VideoResult> results;
  results.push_back(Video("1080p", 1920, 1080, seconds, measure, cache));
  results.push_back(Video("4K", 3840, 2160, seconds, measure, cache));
  std::cout << fmt::format("\nVideo wallpaper, H.264 {} fps source of {} s (testsrc2 with a frame number), "
                           "screen of the video's size, openbox + xfce4-panel; processor time over {} s\n\n",
                           kFps, seconds, measure)
            << "| measure | 1080p | 4K |\n|---|---|---|\n";
  const auto row = [&](const char* label, auto value) {
    std::cout << "| " << label << " |";
    for (const auto& r : results) std::cout << " " << value(r) << " |";
    std::cout << "\n";
  };
  row("frames shown a second, first pass", [](const VideoResult& r) { return fmt::format("{:.1f}", r.firstPassRate); });
  row("frames shown a second, loop", [](const VideoResult& r) { return fmt::format("{:.1f}", r.loopRate); });
  row("first pass wall time / video length", [](const VideoResult& r) { return fmt::format("{:.2f}", r.firstPassLength); });
  row("ffmpeg's transcode to the kept file / video length", [](const VideoResult& r) {
    return r.transcodeLength > 0 ? fmt::format("{:.2f}", r.transcodeLength) : std::string("failed");
  });
  row("first pass / ffmpeg's transcode", [](const VideoResult& r) {
    return fmt::format("{:.2f}", r.transcodeLength > 0 ? r.firstPassLength / r.transcodeLength : 0);
  });
  row("loop processor time (s per s)", [](const VideoResult& r) { return fmt::format("{:.3f}", r.loopCpu); });
  row("mpv processor time, X11 output (s per s)", [](const VideoResult& r) { return fmt::format("{:.3f}", r.mpvCpu); });
  row("loop / mpv X11 output", [](const VideoResult& r) { return fmt::format("{:.2f}", r.mpvCpu > 0 ? r.loopCpu / r.mpvCpu : 0); });
  row("mpv processor time, default output (s per s)", [](const VideoResult& r) {
    return r.mpvGpuCpu > 0 ? fmt::format("{:.3f}", r.mpvGpuCpu) : std::string("did not play");
  });
  row("loop / mpv default output", [](const VideoResult& r) {
    return fmt::format("{:.2f}", r.mpvGpuCpu > 0 ? r.loopCpu / r.mpvGpuCpu : 0);
  });
  row("covered / visible", [](const VideoResult& r) {
    return fmt::format("{:.3f}", r.loopCpu > 0 ? r.coveredCpu / r.loopCpu : 0);
  });
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  int runs = 5, seconds = 20, measure = 10;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--seconds") seconds = std::clamp(std::atoi(argv[i + 1]), 6, 30);
    if (option == "--only") only = argv[i + 1];
  }
  if (::geteuid() == 0 && std::getenv("QUOR_BENCH_NAMESPACE") == nullptr) {
    std::cerr << "note: the program serves the fixed port; run this in a network namespace of its own\n";
  }
  const auto cache = std::filesystem::path(QUOR_BENCH_CACHE);
  std::filesystem::create_directories(cache);
  if (only.empty() || only == "startup") quor::StartupAndMemory(runs);
  if (only.empty() || only == "video") quor::Videos(seconds, measure, cache);
  return 0;
}
