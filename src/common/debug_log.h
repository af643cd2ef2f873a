#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// One diagnostic line for developers (the debugger output channel). Callers end the
// text with "\n" themselves, as every line of the program does.
void DebugLog(std::string_view text);

// A line that also matters to a user: something failed, or needs them to act. Started from a
// terminal, the program shows only these (the debug lines stay behind QUOR_DEBUG_OUTPUT=1).
void WarningLog(std::string_view text);

// False when nobody would read a debug line: formatting it can then be skipped.
bool DebugLogEnabled();

template <typename... Args>
void DebugLogF(fmt::format_string<Args...> format, Args&&... args) {
  // Some lines carry whole messages many times a second: no formatting for nobody.
  if (!DebugLogEnabled()) return;
  DebugLog(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void WarningLogF(fmt::format_string<Args...> format, Args&&... args) {
  WarningLog(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects DebugLog into a list while it lives, so a test can compare exact lines.
// Only one capture may be active at a time.
class DebugLogCapture {
 public:
  enum class Mode { Keep, Discard };  // Discard: silence the log (benchmarks)
  explicit DebugLogCapture(Mode mode = Mode::Keep);
  ~DebugLogCapture();
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view line) const;
  void Clear();

 private:
  friend void WriteLogLine(std::string_view text, bool warning);
  void Add(std::string_view text);

  const Mode mode_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quor
