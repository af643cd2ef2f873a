// lw-runner: draws a live wallpaper described by a game file behind the desktop icons and
// talks to the host over its local connection as any running wallpaper does.
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "arguments.h"
#include "bounded_json.h"
#include "game_file.h"
#include "host_link.h"
#include "scenes.h"
#include "settings_view.h"
#include "wallpaper_window.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kHostPort = 38183;
constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / 30);

std::string Compact(const json& message) {
  // Invalid UTF-8 in a game file must not end the program half-way through a message.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Everything the runner knows: the game, the values it draws with and the latest data.
class Runner {
 public:
  Runner(lw::GameFile game, std::unique_ptr<lw::WallpaperWindow> window)
      : game_(std::move(game)),
        window_(std::move(window)),
        scene_(lw::MakeScene(game_.scene)),
        subscriber_("lw-runner-" + std::to_string(::getpid())),
        link_(kHostPort, [this](std::string_view text) { OnFrame(text); }, nullptr) {
    SetValues(game_.defaults);
  }

  // Runs until a signal arrives on `signals` (0) or the wallpaper can no longer be shown (1).
  int Run(int signals) {
    auto nextFrame = Clock::now();
    auto lastDrawn = Clock::now();
    bool moving = true;
    for (;;) {
      auto now = Clock::now();
      if (!window_->ProcessEvents(now)) return 1;  // the window said why
      link_.Tick(now);

      const bool wanted = window_->TakeDamage() || changed_ || moving;
      changed_ = false;
      if (window_->Covered()) {
        // Nothing to see: no frames until it is uncovered, which repaints it whole.
        moving = false;
      } else if (wanted) {
        if (now >= nextFrame && window_->ReadyForFrame()) {
          const double seconds = std::clamp(std::chrono::duration<double>(now - lastDrawn).count(), 0.0, 0.25);
          lastDrawn = now;
          cairo_t* cr = window_->BeginFrame();
          moving = scene_->Draw(cr, window_->Width(), window_->Height(), look_, data_, seconds);
          window_->Present();
          // A steady clock: the next frame is one period after this one was due, unless we
          // fell behind, when it starts over from now.
          nextFrame += kFramePeriod;
          if (nextFrame < now) nextFrame = now + kFramePeriod;
        } else {
          changed_ = true;  // keep the wish for the frame that is due
        }
      } else {
        nextFrame = std::max(nextFrame, now);
        lastDrawn = now;  // an idle spell does not count as time the animation ran
      }

      auto until = std::min(link_.NextAttempt(), window_->NextCheck());
      // A display that has not asked for the next frame wakes us with its event.
      if ((changed_ || moving) && window_->ReadyForFrame()) until = std::min(until, nextFrame);
      pollfd entries[3] = {{window_->Fd(), POLLIN, 0}, {signals, POLLIN, 0}, link_.PollEntry()};
      now = Clock::now();
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait + (until > now ? 1 : 0), 0, 1000));
      const int nfds = entries[2].fd >= 0 ? 3 : 2;
      if (::poll(entries, static_cast<nfds_t>(nfds), timeout) < 0 && errno != EINTR) {
        fmt::print(stderr, "lw-runner: poll failed\n");
        return 1;
      }
      if (entries[1].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) == sizeof info) {
          fmt::print(stderr, "lw-runner: ending on signal {}\n", info.ssi_signo);
          return 0;
        }
      }
      if (nfds == 3) link_.OnEvents(entries[2].revents, Clock::now());
    }
  }

 private:
  void SetValues(json values) {
    values_ = std::move(values);
    look_ = lw::ReadLook(game_, values_);
    changed_ = true;
  }

  void Send(const char* type, const json& value) {
    if (!link_.Send(Compact(json{{"type", type}, {"value", value}}))) {
      fmt::print(stderr, "lw-runner: could not send \"{}\"\n", type);
    }
  }

  void OnFrame(std::string_view text) {
    json message;
    try {
      message = lw::ParseBoundedJson(text);
    } catch (const std::exception&) {
      return;  // not ours to judge: the host only sends JSON
    }
    if (!message.is_object()) return;
    const json type = message.value("type", json());
    if (!type.is_string()) return;
    const std::string& name = type.get_ref<const std::string&>();

    if (name == "connected") {
      // The host's stored values win; without any, ours become the stored ones.
      const bool stored = message.contains("value") && !message["value"].is_null();
      SetValues(stored ? message["value"] : game_.defaults);
      Send("config_definition", game_.definition);
      if (!stored) Send("config", game_.defaults);
      Send("subscriptions", json{{"subscriber", subscriber_}, {"subscriptions", scene_->Subscriptions()}});
    } else if (name == "config_update") {
      if (message.contains("value")) SetValues(message["value"]);
    } else if (name == "config_reset") {
      SetValues(game_.defaults);
      Send("config", game_.defaults);
    } else if (name == "subscription_data") {
      const json& value = message.value("value", json());
      if (!value.is_object() || value.value("subscriber", json()) != subscriber_) return;
      for (const auto& [key, datum] : value.items()) {
        // The host repeats unchanged data every round: only news is worth a frame.
        if (key == "subscriber" || data_[key] == datum) continue;
        data_[key] = datum;
        changed_ = true;
      }
    }
  }

  lw::GameFile game_;
  std::unique_ptr<lw::WallpaperWindow> window_;
  std::unique_ptr<lw::SceneView> scene_;
  std::string subscriber_;
  lw::HostLink link_;
  json values_;
  lw::Look look_;
  lw::Telemetry data_;
  bool changed_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = lw::ParseArguments(argc, argv);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    fmt::print(stderr, "lw-runner: {}\n{}\n", *reason, lw::Usage());
    return 2;
  }
  const auto& arguments = std::get<lw::Arguments>(parsed);

  auto loaded = lw::LoadGameFile(arguments.game);
  if (const auto* reason = std::get_if<std::string>(&loaded)) {
    fmt::print(stderr, "lw-runner: {}: {}\n", arguments.game.string(), *reason);
    return 1;
  }
  lw::GameFile game = std::move(std::get<lw::GameFile>(loaded));

  // Termination arrives as a readable descriptor, handled between frames.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    fmt::print(stderr, "lw-runner: signalfd failed\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto window = lw::OpenWallpaperWindow(arguments.monitor, game.name.empty() ? "lw-runner" : game.name, error);
  if (!window) {
    fmt::print(stderr, "lw-runner: {}\n", error);
    ::close(signalFd);
    return 1;
  }
  int code = 0;
  {
    Runner runner(std::move(game), std::move(window));
    code = runner.Run(signalFd);
  }
  ::close(signalFd);
  return code;
}
