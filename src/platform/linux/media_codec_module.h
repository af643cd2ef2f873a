#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/media_codec.h"

// The media codec lives in a module of its own (quor-media.so), loaded when the first
// picture or video is shown: FFmpeg's libraries and the hundred they pull in stay out of a
// program that shows live wallpapers or nothing. Built by the same compiler as the program,
// so the port's C++ types cross the boundary as they are; the module is never unloaded.
namespace quor::platform {

inline constexpr int kMediaCodecModuleVersion = 2;

struct MediaCodecModule {
  std::optional<Image> (*decodeImage)(std::string_view bytes);
  bool (*scaleImage)(const BgrImage& source, int width, int height, Image& target);
  std::unique_ptr<VideoReader> (*openVideo)(const std::filesystem::path& path, Decoding decoding);
  std::unique_ptr<VideoWriter> (*createVideo)(const std::filesystem::path& path, double framesPerSecond, int width,
                                              int height);
};

// Where the module's diagnostic lines go (the program's debug log).
using MediaCodecLog = void (*)(std::string_view line);

// Loads the module from where a program in `programFolder` finds it (beside it, one folder
// up, the installed library folder); null, with one log line naming each failure, when none
// loads. The port calls it once, with its own executable's folder.
const MediaCodecModule* LoadMediaCodecModule(const std::filesystem::path& programFolder);

}  // namespace quor::platform

// The module's one export: its functions, or null when `version` is not the module's.
extern "C" const quor::platform::MediaCodecModule* quor_media_codec_module(int version,
                                                                          quor::platform::MediaCodecLog log);
