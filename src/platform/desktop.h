#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quor::platform {

struct OwnedWindow {
  std::uint64_t window = 0;
  ProcessId process = 0;  // the owner as the window system knows it; 0 when unknown
};

// The desktop layer: the windows behind the icons. Grows with the parts that need it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Windows of exactly `windowClass` that live on the desktop layer (below the icons),
  // with the processes that own them.
  virtual std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view windowClass) = 0;
};

}  // namespace quor::platform
