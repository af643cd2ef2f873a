#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quor::platform {

// The prepared end of a crash event, shared by the crash handlers of every platform: replaced
// by ordinary code (the caller serialises replacements), read by a crash handler without
// locking or freeing anything. Replaced texts stay alive for a while, in case a crash on
// another thread is reading one.
class CrashEventTail {
 public:
  void Set(std::string_view text) {
    auto tail = std::make_unique<std::string>(text);
    current_.store(tail.get(), std::memory_order_release);
    ring_[next_] = std::move(tail);
    next_ = (next_ + 1) % ring_.size();
  }
  // Null before the first Set.
  const std::string* Current() const { return current_.load(std::memory_order_acquire); }

 private:
  std::array<std::unique_ptr<std::string>, 16> ring_;
  std::size_t next_ = 0;
  std::atomic<const std::string*> current_{nullptr};
};

}  // namespace quor::platform
