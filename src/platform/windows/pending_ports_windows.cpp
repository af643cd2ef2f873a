// Stand-ins for the Windows ports still being written (the media codec).
// Each answers "unavailable" the way its port allows, so the program builds and runs
// without them. Remove each as its real file arrives.
#include <windows.h>

#include <vector>

#include "platform/media_codec.h"

namespace quor::platform {

// --- media codec: no picture decodes, no video opens ----------------------------------------
std::optional<Image> DecodeImage(std::string_view) { return std::nullopt; }
bool ScaleImage(const BgrImage&, int, int, Image&) { return false; }
std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path&) { return nullptr; }
std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path&, double, int, int) { return nullptr; }

}  // namespace quor::platform
