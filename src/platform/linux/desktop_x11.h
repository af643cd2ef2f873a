#pragma once

#include <memory>

#include "platform/desktop.h"

namespace quor::platform {

// The desktop of the X server DISPLAY names; null when it cannot be reached.
std::unique_ptr<Desktop> OpenX11Desktop();

}  // namespace quor::platform
