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

inline constexpr int kMediaCodecModuleVersion = 3;

struct MediaCodecModule {
  std::optional<Image> (*decodeImage)(std::string_view bytes);
  bool (*scaleImage)(const BgrImage& source, int width, int height, Image& target);
  std::unique_ptr<VideoReader> (*openVideo)(const std::filesystem::path& path, Decoding decoding);
  std::unique_ptr<VideoWriter> (*createVideo)(const std::filesystem::path& path, double framesPerSecond, int width,
                                              int height);
  // The libraries the module runs on, with the versions loaded (for crash reports).
  const char* libraries;
};

// Where the module's diagnostic lines go (the program's debug log).
using MediaCodecLog = void (*)(std::string_view line);

// Loads the module from where a program in `programFolder` finds it (beside it; one folder up
// when that is the build folder, marked by CMakeCache.txt; the installed library folder).
// Only a module of this very build, in folders and a file that no other user can write, is
// loaded. Null, with one log line naming each failure, when none loads. Once loaded, crash
// reports name it and its libraries. The port calls it once, with its own executable's
// folder.
const MediaCodecModule* LoadMediaCodecModule(const std::filesystem::path& programFolder);

}  // namespace quor::platform

// The module's exports. The build it belongs to (read before anything of it is called: a
// module from another build, an upgrade installed under a running program, is never used):
extern "C" const char quor_media_codec_build_id[];
// Its functions, or null when `version` is not the module's.
extern "C" const quor::platform::MediaCodecModule* quor_media_codec_module(int version,
                                                                          quor::platform::MediaCodecLog log);
