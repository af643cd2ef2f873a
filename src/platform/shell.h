#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quor::platform {

enum class MessageIcon { Error, Information };

// The user-interface thread: work handed to it, and message boxes shown from it.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Post(std::function<void()> task) = 0;
  virtual void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // A message box without owner window. Returns at once: a worker thread never waits for
  // the user (the UI thread may be joining it). The box lives on the UI thread (Qt) or a
  // thread of its own (Win32). While a box with the same caption and text is open, another
  // is not shown.
  virtual void ShowMessage(std::string text, std::string caption, MessageIcon icon) = 0;
};

}  // namespace quor::platform
