#pragma once

// The loopback capture's format choice (Windows only; separate so tests can check it).
#include <windows.h>
#include <mmreg.h>

namespace quor::platform {

// Changes the shared-mode mix format, in place, to 16-bit integer samples at the same rate
// and channel count: IEEE float (plain or extensible) becomes PCM, 16-bit PCM stays as it
// is. False (and a format to give up on) for anything else.
bool CoerceToInt16(WAVEFORMATEX& format);

}  // namespace quor::platform
