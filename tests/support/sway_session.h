#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

// sway running headless (no GPU, no input devices, no XWayland) for one test. sway refuses
// to run as root: a test run as root starts it as the system user `quor-sway` (made on
// first use), with a runtime folder of that user (mode 0700) that holds its sockets and
// configuration. Root reaches the socket anyway, so the test process, the program and grim
// connect as they are. Ended with everything it started by the destructor.
class SwaySession {
 public:
  // One output, HEADLESS-1, of `width`×`height` at (0, 0).
  SwaySession(int width, int height);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  bool running() const { return !socket_.empty(); }
  // The Wayland socket's absolute path: a WAYLAND_DISPLAY value for any client.
  const std::string& socket() const { return socket_; }
  // swaymsg with `arguments`; its output, or nothing when it failed.
  std::optional<std::string> Message(const std::vector<std::string>& arguments) const;
  // A new headless output of `width`×`height` at (x, y); its name, or empty.
  std::string AddOutput(int width, int height, int x, int y);
  // The output taken away (disabled: its wl_output leaves the registry).
  bool RemoveOutput(const std::string& name);

  // The programs a session needs that this machine lacks, space-separated; empty when all are there.
  static std::string MissingPrograms();
  std::string Log() const;

 private:
  std::filesystem::path folder_;  // runtime folder: sockets, configuration, log
  std::string socket_;
  std::string ipc_;
  pid_t group_ = -1;
  int outputs_ = 1;
};

// One output's pixels as grim reads them from the compositor (blue, green, red).
class Screen {
 public:
  // Empty when grim failed.
  static Screen Grab(const SwaySession& session, const std::string& output);
  bool empty() const { return width_ == 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::array<std::uint8_t, 3> Pixel(int x, int y) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

// An ordinary application window (xdg-shell toplevel) filled with one colour, from a
// Wayland client of its own. Shown by the constructor once the compositor has mapped it.
class WaylandWindow {
 public:
  WaylandWindow(const SwaySession& session, std::array<std::uint8_t, 3> bgr);
  ~WaylandWindow();
  WaylandWindow(const WaylandWindow&) = delete;
  WaylandWindow& operator=(const WaylandWindow&) = delete;
  bool shown() const;

 private:
  struct State;
  State* state_;
};

}  // namespace quor::test
