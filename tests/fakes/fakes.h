/*
 * Replaces the operating system, network and wallpaper interfaces with objects that do no real
 * work, so the logic above them can be driven from a test. Calls are mostly noted in public lists
 * and answered from public fields the test sets beforehand, while hooks such as onLaunch, onShow
 * and onDraw run inside the call and can change state or throw. FakeLauncher hands its counters
 * and flags to the FakeProcess objects it makes through shared pointers, so both sides see one
 * state. Only the HTTPS client, the shell and parts of the desktop lock a mutex; the other fakes
 * expect calls from one thread at a time.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/download_window.h"
#include "platform/https_client.h"
#include "platform/shell.h"
#include "telemetry/provider.h"
#include "wallpaper/collaborators.h"

namespace quor::test {

// Records what would have been posted; answers 200.
class FakeHttpsClient : public platform::HttpsClient {
 public:
  platform::HttpsPostResult Post(const platform::HttpsEndpoint&, std::string_view path,
                                 std::span<const platform::HttpHeader>, std::string_view body,
                                 std::stop_token) override {
    std::lock_guard lock(mutex_);
    // Path and body arrive as views, so they are copied to outlive the call.
    posts_.push_back({std::string(path), std::string(body)});
    return {std::nullopt, 200};
  }
  // Gives back a default result and never touches the sink, so no download data arrives.
  platform::HttpsGetResult Get(const platform::HttpsEndpoint&, std::string_view, platform::HttpsGetSink&) override {
    return {};
  }
  // The "event"."name" of every statistics event posted so far.
  std::vector<std::string> EventNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // Each posted body must be JSON with a text at event.name; {\"event\": {\"name\": \"start\"}}
    // gives \"start\", and other bodies make this throw.
    for (const auto& post : posts_) names.push_back(nlohmann::json::parse(post.second)["event"]["name"]);
    return names;
  }
  // Needs at least one post since the last Clear, because back() on an empty list is undefined.
  nlohmann::json LastEvent() const {
    std::lock_guard lock(mutex_);
    return nlohmann::json::parse(posts_.back().second);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    posts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> posts_;
};

// Counts itself in `alive` from construction until it ends, whichever way that happens, so a test
// can check that no runner is left over.
class FakeProcess : public platform::Process {
 public:
  // `ended`: set when the process ends by itself (it is then no longer running).
  explicit FakeProcess(std::shared_ptr<std::atomic<int>> alive,
                       std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false),
                       std::shared_ptr<std::atomic<bool>> suspended = std::make_shared<std::atomic<bool>>(false))
      : alive_(std::move(alive)), ended_(std::move(ended)), suspended_(std::move(suspended)) {
    ++*alive_;
  }
  ~FakeProcess() override { End(); }
  platform::ProcessId Id() const override { return 4242; }
  void Terminate(std::chrono::milliseconds) override { End(); }
  // A process that ended by itself is noticed here: setting `ended` alone does not lower `alive`
  // until someone asks, terminates or destroys the process.
  bool IsRunning() override {
    if (*ended_) End();
    return running_;
  }
  bool Suspend(bool suspended) override {
    *suspended_ = suspended;
    return true;
  }
  std::optional<std::uint64_t> MemoryBytes() override { return memory; }
  std::optional<std::uint64_t> memory;

 private:
  // Takes the process off the count just once. After Terminate has brought `alive` from 1 to 0,
  // the destructor runs this again and leaves it at 0.
  void End() {
    if (running_) --*alive_;
    running_ = false;
  }
  std::shared_ptr<std::atomic<int>> alive_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::shared_ptr<std::atomic<bool>> suspended_;
  bool running_ = true;
};

class FakeLauncher : public IRunnerLauncher {
 public:
  // The launch is listed before onLaunch runs and its environment after, so inside the hook
  // `launches` is one entry ahead of `environments`. `fail` is read last: the hook can still make
  // this very launch fail, and a failed launch is listed too, but leaves `last` and `alive` as
  // they were.
  std::unique_ptr<platform::Process> Launch(const WallpaperInfo& info, std::string_view monitor,
                                            const std::vector<std::string>& environment) override {
    launches.push_back({info.path.string(), std::string(monitor)});
    if (onLaunch) onLaunch();
    environments.push_back(environment);
    if (fail) return nullptr;
    auto process = std::make_unique<FakeProcess>(alive, ended, suspended);
    last = process.get();
    return process;
  }
  bool fail = false;  // as if the runner could not be started
  // Set: every runner started has ended by itself (at once, or later when set later).
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> suspended = std::make_shared<std::atomic<bool>>(false);  // the last runner's
  std::function<void()> onLaunch;  // before each launch
  // Not owning and not reset when the process is destroyed, so use it only while the caller still
  // holds the runner.
  FakeProcess* last = nullptr;     // the last runner started (while it lives)
  std::vector<std::pair<std::string, std::string>> launches;
  std::vector<std::vector<std::string>> environments;  // each launch's
  // Shared by the processes of all launches, so it is the number of runners alive at the moment.
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
};

class FakeBackground : public IBackgroundWindow {
 public:
  // Calls that change the window go into one list, which keeps their order; asking for the
  // monitors is not listed.
  void Position(DisplayMode mode) override { calls.push_back("position " + std::string(DisplayModeText(mode))); }
  void Hide() override { calls.push_back("hide"); }
  void Invalidate() override { calls.push_back("invalidate"); }
  MonitorLayout Monitors() override { return layout; }
  void Recreate() override { calls.push_back("recreate"); }
  std::vector<std::string> calls;
  MonitorLayout layout{.monitors = {Rect{0, 0, 1920, 1080}},
                       .primaryWidth = 1920,
                       .primaryHeight = 1080,
                       .virtualScreen = Rect{0, 0, 1920, 1080}};
};

class FakeMedia : public IMediaPlayer {
 public:
  // If onShow throws, nothing is recorded. Otherwise the file is listed even when the answer is
  // false, so `shown` holds attempts and not just successes.
  bool Show(const WallpaperInfo& info, const std::vector<MediaArea>& areas) override {
    if (onShow) onShow(info);  // may throw, as if showing ended the program
    shown.push_back(info.path.string());
    lastAreas = areas;
    return showable && std::find(broken.begin(), broken.end(), info.path.string()) == broken.end();
  }
  bool showable = true;  // false: as if the file could not be read
  // Compared as plain text with the path given to Show, so entries must be spelled the same way.
  std::vector<std::string> broken;  // files that cannot be read
  std::function<void(const WallpaperInfo&)> onShow;
  void StopAll() override { ++stops; }
  std::vector<std::string> shown;
  std::vector<MediaArea> lastAreas;
  int stops = 0;
};

class FakeConfigurator : public IConfigurator {
 public:
  void Hide() override { ++hides; }
  int hides = 0;
};

class FakeDownload : public IRunnerDownload {
 public:
  // The request is recorded whether or not it is accepted.
  bool StartRunnerDownload(const WallpaperInfo& info, const std::filesystem::path& target) override {
    requests.push_back({info.path.string(), target});
    return accept;
  }
  bool accept = true;
  std::vector<std::pair<std::string, std::filesystem::path>> requests;
};

// Records what the download window was asked to do (called on the test's UI thread).
class FakeDownloadWindow : public platform::DownloadWindowView {
 public:
  // Progress and status start anew with each Show, while `calls` keeps the whole sequence of shows
  // and hides.
  void Show(const std::string& title, const std::string& text) override {
    calls.push_back("show " + title + " / " + text);
    progress.clear();
    statuses.clear();
  }
  void SetProgress(int percent) override { progress.push_back(percent); }
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void Hide() override { calls.push_back("hide"); }
  std::vector<std::string> calls;
  std::vector<int> progress;
  std::vector<std::string> statuses;  // since the last Show
};

class FakeDesktop : public platform::Desktop {
 public:
  // A picture as it was handed over: blue-green-red rows without padding.
  struct Picture {
    Rect area;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgr;
  };
  // The image only points at its pixels, so they are copied while the call lasts. Rows start
  // `stride` bytes apart but carry only width * 3 bytes of picture: at width 2 and stride 8, 6
  // bytes of each row are kept and 2 skipped.
  static Picture Copy(const Rect& area, const platform::BgrImage& image) {
    Picture picture{area, image.width, image.height, {}};
    for (int row = 0; row < image.height; ++row) {
      const std::uint8_t* line = image.data + row * image.stride;
      picture.bgr.insert(picture.bgr.end(), line, line + static_cast<std::size_t>(image.width) * 3);
    }
    return picture;
  }

  // Returns the same `windows` for any class; a test checks `asked` to see which classes were
  // looked for.
  std::vector<platform::OwnedWindow> FindDesktopWindowsOfClass(std::string_view windowClass) override {
    asked.emplace_back(windowClass);
    return windows;
  }
  bool HostsRunnerWindows() override { return hostsRunners; }
  bool ShowsMotion() override { return showsMotion; }
  // As on Wayland: our runner is placed by a variable naming the monitor it was given.
  std::optional<std::vector<std::string>> OwnRunnerEnvironment(std::string_view monitor) override {
    // No value means that the desktop hosts the runner's window itself. Otherwise a monitor named
    // DP-1 gives the single variable OUTPUT=DP-1.
    if (hostsRunners) return std::nullopt;
    return std::vector<std::string>{"OUTPUT=" + std::string(monitor)};
  }
  bool CreateBackgroundWindow() override { return true; }
  void DestroyBackgroundWindow() override {}
  void ShowBackgroundWindow(const Rect&) override {}
  void HideBackgroundWindow() override {}
  void ClearBackgroundWindow() override {}
  bool DrawFrame(const Rect& area, const platform::BgrImage& frame) override {
    // Runs before the lock is taken, so the hook may call Frames() without blocking itself, and a
    // throw leaves no frame behind.
    if (onDraw) onDraw();  // may throw
    std::lock_guard lock(mutex_);
    frames.push_back(Copy(area, frame));
    return true;
  }
  void BackgroundOrigin(int& x, int& y) override { x = y = 0; }
  MonitorLayout Monitors() override { return layout; }
  std::vector<ScreenWindow> WindowsTopFirst() override { return {}; }
  bool SetSystemPicture(const platform::BgrImage* picture) override {
    std::lock_guard lock(mutex_);
    // A null picture takes the system picture away, which leaves `systemPicture` empty.
    if (picture) systemPicture = Copy(Rect{0, 0, picture->width, picture->height}, *picture);
    else systemPicture.reset();
    return true;
  }
  // Kept so that a test can call displayChanged itself to act out a monitor change.
  void SetDisplayChangeHandler(std::function<void()> handler) override { displayChanged = std::move(handler); }
  // Returns a copy made under the lock, so the test can look at it while a playback thread goes on
  // drawing.
  std::vector<Picture> Frames() {
    std::lock_guard lock(mutex_);
    return frames;
  }

  std::vector<platform::OwnedWindow> windows;
  bool hostsRunners = true;
  bool showsMotion = true;  // false: as on Wayland
  MonitorLayout layout;
  std::function<void()> onDraw;
  std::vector<Picture> frames;  // under mutex_ once a playback thread draws
  std::optional<Picture> systemPicture;
  std::mutex mutex_;
  std::vector<std::string> asked;
  std::function<void()> displayChanged;
};

// Runs posted work when the test says so; remembers message boxes.
class FakeShell : public platform::Shell {
 public:
  void Post(std::function<void()> task) override { PostDelayed(std::chrono::milliseconds(0), std::move(task)); }
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back({delay, std::move(task)});
  }
  void ShowMessage(std::string text, std::string caption, platform::MessageIcon) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(caption + ": " + text);
  }
  // Runs what was posted so far; returns the delays they asked for.
  std::vector<std::chrono::milliseconds> RunPosted() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
    {
      // The list is taken out under the lock and run without it. A task may therefore post again
      // without blocking itself, and what it posts waits for the next RunPosted.
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    std::vector<std::chrono::milliseconds> delays;
    // Nothing is waited for, and the order is that of posting, not of the delays: tasks posted
    // with 500 ms and then 0 ms run in that order and return {500, 0}.
    for (auto& [delay, task] : tasks) {
      delays.push_back(delay);
      task();
    }
    return delays;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks_;
  std::vector<std::string> messages_;
};

// A provider whose samples come from a function (which may throw).
class FakeProvider : public IProvider {
 public:
  FakeProvider(std::function<nlohmann::json()> sample, std::chrono::milliseconds interval)
      : sample_(std::move(sample)), interval_(interval) {}
  std::chrono::milliseconds GetInterval() override { return interval_; }
  // Calls the function anew for every request, so its samples can change from one to the next;
  // what it throws reaches the caller.
  nlohmann::json GetData() override { return sample_(); }

 private:
  std::function<nlohmann::json()> sample_;
  std::chrono::milliseconds interval_;
};

}  // namespace quor::test
