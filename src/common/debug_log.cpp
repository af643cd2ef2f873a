/*
 * Sends each log line either to the active capture or to the platform's debug output, never to
 * both. DebugLog and WarningLog meet in WriteLogLine, which decides under captureMutex; a capture
 * registers itself on construction and steps down on destruction.
 */
#include "common/debug_log.h"

#include <algorithm>
#include <atomic>

#include "platform/debug_output.h"

namespace quor {
namespace {
std::mutex captureMutex;
DebugLogCapture* activeCapture = nullptr;  // under captureMutex
std::atomic<bool> capturing{false};        // activeCapture != nullptr, read without the lock
}  // namespace

bool DebugLogEnabled() {
  // Relaxed order is enough for a hint, since WriteLogLine checks the pointer again under the
  // lock.
  return capturing.load(std::memory_order_relaxed) || platform::DebugOutputWanted(platform::LogLevel::Debug);
}

// Both levels are captured alike: tests compare the exact lines, whatever their level.
void WriteLogLine(std::string_view text, bool warning) {
  {
    // Held during Add, so the capture can't be destroyed while a line goes in, and released before
    // the platform output.
    std::lock_guard lock(captureMutex);
    if (activeCapture != nullptr) {
      activeCapture->Add(text);
      return;
    }
  }
  platform::WriteDebugOutput(text, warning ? platform::LogLevel::Warning : platform::LogLevel::Debug);
}

void DebugLog(std::string_view text) { WriteLogLine(text, false); }

void WarningLog(std::string_view text) { WriteLogLine(text, true); }

DebugLogCapture::DebugLogCapture(Mode mode) : mode_(mode) {
  std::lock_guard lock(captureMutex);
  activeCapture = this;
  capturing = true;
}

DebugLogCapture::~DebugLogCapture() {
  std::lock_guard lock(captureMutex);
  // A capture that a later one has replaced must not switch that one off.
  if (activeCapture == this) {
    activeCapture = nullptr;
    capturing = false;
  }
}

void DebugLogCapture::Add(std::string_view text) {
  if (mode_ == Mode::Discard) return;
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

std::vector<std::string> DebugLogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool DebugLogCapture::Contains(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

void DebugLogCapture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace quor
