#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quor::test {

// A private X server for one test: Xvfb with one screen, or Xorg with the dummy driver for
// several RandR monitors. DISPLAY points at it while the object lives.
class XServer {
 public:
  enum class Kind { Xvfb, XorgDummy };

  // `xvfbScreen` is Xvfb's screen, e.g. "1920x1200x24".
  // `xvfbOptions`: more of Xvfb's options (e.g. an extension turned off).
  explicit XServer(Kind kind, const std::string& xvfbScreen = "1920x1200x24",
                   const std::vector<std::string>& xvfbOptions = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // Runs xrandr with `arguments` against this server; true when it succeeded.
  bool Xrandr(const std::vector<std::string>& arguments) const;
  // Two monitors: the primary (1920 × 1080) to the right of a second one (1280 × 1024).
  bool SecondMonitorLeftOfPrimary() const;

 private:
  TempDir folder_;
  pid_t pid_ = -1;
  std::string display_;
  std::string previousDisplay_;
  bool hadDisplay_ = false;
};

}  // namespace quor::test
