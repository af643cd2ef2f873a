#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace quor::platform {

// Held by the running instance for its whole run.
class InstanceMarker {
 public:
  virtual ~InstanceMarker() = default;
};

// The newest instance wins: ends a running instance of this program (and only one that is
// this program), waits at most `wait` for it to be gone, then marks this process as the
// running instance. `marker` is the file both instances agree on.
std::unique_ptr<InstanceMarker> BecomeTheInstance(const std::filesystem::path& marker, std::chrono::milliseconds wait);

}  // namespace quor::platform
