// The media codec port, answered by the module quor-media.so, which is loaded the first time
// a picture or video is decoded. It is looked for only relative to our own executable (as an
// $ORIGIN run path would be): beside it (the build folder), one folder up (the tests'
// and benchmarks' programs in the build folder) and in the installed library folder. No
// environment variable or working folder decides what code is loaded.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "common/debug_log.h"
#include "platform/known_folders.h"
#include "platform/linux/media_codec_module.h"

#ifndef QUOR_MEDIA_MODULE_FROM_BIN
#define QUOR_MEDIA_MODULE_FROM_BIN "../lib/quor-live-wallpaper"
#endif

namespace quor::platform {

namespace {

constexpr const char* kModuleFile = "quor-media.so";

void ModuleLog(std::string_view line) { DebugLog(line); }

}  // namespace

const MediaCodecModule* LoadMediaCodecModule(const std::filesystem::path& folder) {
  std::string failures;
  for (const std::filesystem::path& candidate :
       {folder / kModuleFile, folder.parent_path() / kModuleFile, folder / QUOR_MEDIA_MODULE_FROM_BIN / kModuleFile}) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failures += " " + candidate.string() + ": " + (why ? why : "not loaded") + ";";
      continue;
    }
    using Entry = const MediaCodecModule* (*)(int, MediaCodecLog);
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "quor_media_codec_module"));
    const MediaCodecModule* module = entry ? entry(kMediaCodecModuleVersion, ModuleLog) : nullptr;
    if (module != nullptr) return module;  // kept loaded for the rest of the process
    failures += " " + candidate.string() + ": another version;";
    ::dlclose(handle);
  }
  DebugLog("Couldn't load the media module " + std::string(kModuleFile) + ":" +
           (failures.empty() ? std::string(" not found beside the program") : failures) + "\n");
  return nullptr;
}

namespace {

const MediaCodecModule* Module() {
  static const MediaCodecModule* const module = [] {
    const std::filesystem::path program = GetExecutablePath();
    if (program.empty()) {
      DebugLog("Couldn't load the media module: our own executable's path is unknown\n");
      return static_cast<const MediaCodecModule*>(nullptr);
    }
    return LoadMediaCodecModule(program.parent_path());
  }();
  return module;
}

}  // namespace

std::optional<Image> DecodeImage(std::string_view bytes) {
  const MediaCodecModule* module = Module();
  return module ? module->decodeImage(bytes) : std::nullopt;
}

bool ScaleImage(const BgrImage& source, int width, int height, Image& target) {
  const MediaCodecModule* module = Module();
  return module && module->scaleImage(source, width, height, target);
}

std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path& path, Decoding decoding) {
  const MediaCodecModule* module = Module();
  return module ? module->openVideo(path, decoding) : nullptr;
}

std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path& path, double framesPerSecond, int width,
                                         int height) {
  const MediaCodecModule* module = Module();
  return module ? module->createVideo(path, framesPerSecond, width, height) : nullptr;
}

}  // namespace quor::platform
