#pragma once

// Media Foundation's reader alone, for the tests: OpenVideo tries our own reader of the
// kept Motion-JPEG file first (never included by the core).
#include <filesystem>
#include <memory>

#include "platform/media_codec.h"

namespace quor::platform::win32 {

// Null when Media Foundation is missing or cannot decode the file.
std::unique_ptr<VideoReader> OpenMediaFoundationVideo(const std::filesystem::path& path);

}  // namespace quor::platform::win32
