#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quor::test {

// True where the machine is meant to have everything (CI sets CI=true).
inline bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A test that needs something the machine lacks skips with the reason; under CI it fails.
#define QUOR_NEED(condition, reason)                         \
  do {                                                       \
    if (!(condition)) {                                      \
      if (::quor::test::RunningInCi()) FAIL() << (reason);   \
      GTEST_SKIP() << (reason);                              \
    }                                                        \
  } while (false)

// A private PulseAudio daemon for one test: its own runtime folder and home under a
// temporary folder, and one null sink "quor_test" as the default output. While it lives,
// this process's PulseAudio clients connect to it (PULSE_SERVER).
class PulseServer {
 public:
  static constexpr const char* kSink = "quor_test";

  // Null with the reason in `why` when the daemon could not be started.
  static std::unique_ptr<PulseServer> Start(unsigned rate, unsigned channels, std::string& why);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& Address() const { return address_; }
  // Runs pactl against this daemon; true when it succeeded.
  bool Pactl(const std::vector<std::string>& arguments) const;

 private:
  PulseServer() = default;
  void Stop();

  TempDir folder_;
  pid_t pid_ = -1;
  std::string address_;
  std::optional<ScopedEnv> server_;
  std::optional<ScopedEnv> cookie_;
};

// Plays a sine tone, the same on every channel, into the default sink of `server` until it
// is destroyed (the stream is flushed then, so silence follows at once).
class TonePlayer {
 public:
  TonePlayer(const std::string& server, unsigned rate, unsigned channels, double frequency, double amplitude);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Whether the stream was opened (waits for it at most a few seconds); the error otherwise.
  bool Playing(std::string& error);

 private:
  std::atomic<int> state_{0};  // 0 starting, 1 playing, -1 failed
  std::string error_;          // set before state_ becomes -1
  std::jthread thread_;
};

}  // namespace quor::test
