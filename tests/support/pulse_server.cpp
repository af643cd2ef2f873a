/*
 * Runs a private PulseAudio daemon for a test and plays a sine tone into it. Start writes a
 * startup script, spawns the daemon and asks it through pactl until it answers; only then does the
 * caller get the server. Spawn and WaitForChild serve both the long-lived daemon and the short
 * pactl runs. TonePlayer writes sound from its own thread and tells the caller through state_ how
 * opening the stream went.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "support/eventually.h"

namespace quor::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<fs::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" the first pass takes "/a" and moves start to 3; the second finds no colon, takes
  // the rest and stops. The <= lets an empty last entry through, which gives a path relative to
  // the current folder.
  while (start <= folders.size()) {
    const auto end = folders.find(':', start);
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Starts a program with exactly `environment`; standard output and error go to `log`.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const fs::path& log) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they were added, so standard output must be open before it is
  // duplicated. O_APPEND keeps the output of earlier pactl runs, which share one log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Waits for the child to end, at most `wait`; true when it ended (and was reaped).
bool WaitForChild(pid_t pid, std::chrono::milliseconds wait, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The child is asked before the deadline is checked, so a wait of zero still asks once; Start
  // depends on this.
  for (;;) {
    int local = 0;
    const pid_t done = ::waitpid(pid, &local, WNOHANG);
    // An error, such as a child that was already reaped, counts as ended too, since more waiting
    // would not change it.
    if (done == pid || done < 0) {
      if (status) *status = local;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string BaseEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return std::string(name) + "=" + (value ? value : fallback);
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::Start(unsigned rate, unsigned channels, std::string& why) {
  const auto daemon = FindProgram("pulseaudio");
  if (!daemon || !FindProgram("pactl")) {
    why = "pulseaudio and pactl are not installed (scripts/install-deps installs them)";
    return nullptr;
  }
  // Owned from here on, so each early return below also stops a daemon that was already started.
  std::unique_ptr<PulseServer> server(new PulseServer());
  const fs::path folder = server->folder_.path();
  for (const char* sub : {"runtime", "home", "state"}) fs::create_directories(folder / sub);
  ::chmod((folder / "runtime").c_str(), 0700);
  const fs::path socket = folder / "native";
  server->address_ = "unix:" + socket.string();
  // The script runs from top to bottom: the sink must exist before it becomes the default, and the
  // socket comes last, so a client that can connect finds the sink in place. auth-anonymous admits
  // clients without the daemon's cookie.
  WriteFile(folder / "daemon.pa",
            "load-module module-null-sink sink_name=" + std::string(kSink) + " rate=" + std::to_string(rate) +
                " channels=" + std::to_string(channels) + "\n" + "set-default-sink " + kSink + "\n" +
                "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() + "\n");

  // Its own home, runtime and state folders, so nothing of the machine's session is used;
  // no real-time scheduling (nothing to ask for it in a container), never idle out.
  const std::vector<std::string> environment = {
      BaseEnvironment("PATH", "/usr/bin:/bin"),
      "HOME=" + (folder / "home").string(),
      "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
      "XDG_CONFIG_HOME=" + (folder / "home" / ".config").string(),
      "PULSE_RUNTIME_PATH=" + (folder / "runtime" / "pulse").string(),
      "PULSE_STATE_PATH=" + (folder / "state").string(),
  };
  const fs::path log = folder / "daemon.log";
  // -n leaves out the default startup script and -F names ours. Without daemonizing, the spawned
  // pid stays that of the daemon, which Stop needs for its signals.
  server->pid_ = Spawn(*daemon,
                       {"-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=false",
                        "--realtime=false", "--high-priority=false", "--log-target=stderr", "-F",
                        (folder / "daemon.pa").string()},
                       environment, log);
  if (server->pid_ < 0) {
    why = "could not start pulseaudio";
    return nullptr;
  }
  server->server_.emplace("PULSE_SERVER", server->address_);
  server->cookie_.emplace("PULSE_COOKIE", (folder / "cookie").string());

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // After a failed try, a look at the child reports a daemon that has died at once, with its log,
  // instead of after 15 s.
  while (!server->Pactl({"info"})) {
    int status = 0;
    if (WaitForChild(server->pid_, 0ms, &status)) {
      server->pid_ = -1;
      why = "pulseaudio ended at start: " + ReadFile(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "pulseaudio did not answer within 15 s: " + ReadFile(log);
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  return server;
}

// Runs before the members are destroyed, so the daemon has been stopped when its folder goes.
PulseServer::~PulseServer() { Stop(); }

void PulseServer::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitForChild(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    WaitForChild(pid_, 5s);
  }
  pid_ = -1;
}

bool PulseServer::Pactl(const std::vector<std::string>& arguments) const {
  const auto pactl = FindProgram("pactl");
  if (!pactl) return false;
  // The address is passed as an argument because pactl gets only PATH and HOME, not this process's
  // PULSE_SERVER.
  std::vector<std::string> all = {"--server=" + address_};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const pid_t pid = Spawn(*pactl, all, {BaseEnvironment("PATH", "/usr/bin:/bin"), "HOME=" + folder_.path().string()},
                          folder_.path() / "pactl.log");
  if (pid < 0) return false;
  int status = 0;
  if (!WaitForChild(pid, 10s, &status)) {
    ::kill(pid, SIGKILL);
    WaitForChild(pid, 5s);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TonePlayer::TonePlayer(const std::string& server, unsigned rate, unsigned channels, double frequency,
                       double amplitude) {
  // The arguments are captured by value, as the thread outlives the constructor call. thread_ is
  // the last member, so state_ and error_ are still there while it runs.
  thread_ = std::jthread([=, this](std::stop_token stop) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, rate, static_cast<std::uint8_t>(channels)};
    // Enough buffer that a busy machine does not starve the stream (a gap would read as a
    // weaker tone); stopping flushes it, so silence still follows at once.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 300 ms of sound: at 48000 Hz with two channels of 2 bytes, 57600 bytes. The fields set to -1
    // leave the choice to the server.
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(300000, &format));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(server.c_str(), "quor-tests", PA_STREAM_PLAYBACK, nullptr, "tone", &format,
                                      nullptr, &attributes, &error);
    if (!stream) {
      // Playing reads error_ without a lock, and only after it has seen -1, so the text must be
      // complete before state_ changes.
      error_ = pa_strerror(error);
      state_ = -1;
      return;
    }
    state_ = 1;
    const std::size_t framesPerChunk = rate / 100;
    std::vector<std::int16_t> chunk(framesPerChunk * channels);
    std::uint64_t frame = 0;
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < framesPerChunk; ++i, ++frame) {
        // frame counts on across chunks, so the wave has no jump where one chunk meets the next.
        const double t = static_cast<double>(frame) / rate;
        // amplitude is in sample units and must stay within 32767 to fit. With 10000, 1000 Hz and
        // a rate of 48000, frame 12 is a quarter wave and gives 10000.
        const auto sample = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * t)));
        for (unsigned c = 0; c < channels; ++c) chunk[i * channels + c] = sample;
      }
      // The write blocks while the buffer is full, which keeps the loop at the pace of playback.
      if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(std::int16_t), &error) < 0) break;
    }
    pa_simple_flush(stream, &error);
    pa_simple_free(stream);
  });
}

TonePlayer::~TonePlayer() {
  thread_.request_stop();
  // Assigning an empty jthread joins the old one, so the stream has been freed before the
  // destructor returns.
  thread_ = std::jthread();
}

bool TonePlayer::Playing(std::string& error) {
  // A failed open changes state_ as well, so it ends the wait early instead of using up the 5 s.
  if (Eventually([this] { return state_ != 0; }, 5s) && state_ == 1) return true;
  error = state_ == -1 ? error_ : "the tone stream did not open within 5 s";
  return false;
}

}  // namespace quor::test
