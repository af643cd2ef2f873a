// The media codec port, answered by the module quor-media.so, which is loaded the first time
// a picture or video is decoded. It is looked for only relative to our own executable (as an
// $ORIGIN run path would be): beside it (the build folder), one folder up when that is the
// build folder (the tests' and benchmarks' programs) and in the installed library folder. No
// environment variable or working folder decides what code is loaded, and neither does
// another user: a module they could have written or swapped is refused.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/debug_log.h"
#include "crash/crash_reporter.h"
#include "platform/known_folders.h"
#include "platform/linux/media_codec_module.h"

#ifndef QUOR_MEDIA_MODULE_FROM_BIN
#define QUOR_MEDIA_MODULE_FROM_BIN "../lib/quor-live-wallpaper"
#endif
#ifndef QUOR_MEDIA_BUILD_ID
#error "QUOR_MEDIA_BUILD_ID names the build the program and its media module come from"
#endif

namespace quor::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleFile = "quor-media.so";

void ModuleLog(std::string_view line) { DebugLog(line); }

bool OursOrRoots(const struct stat& status) { return status.st_uid == ::geteuid() || status.st_uid == 0; }

// Why the module file `file` could have been written by another user (then it is not
// loaded); empty when only we or root could have. The file, and every folder above its real
// path: a folder others can write lets them replace what is below it, unless it is sticky
// (as /tmp is) and what is below is ours, checked one step before.
std::string OthersCouldWrite(const fs::path& file) {
  std::error_code error;
  const fs::path real = fs::canonical(file, error);
  if (error) return "its real path is unknown (" + error.message() + ")";
  struct stat status {};
  if (::stat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "not a regular file";
  if (!OursOrRoots(status)) return "the file belongs to another user";
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "others may write the file";
  bool holdsTheFile = true;
  for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return folder.string() + " cannot be checked";
    if (!OursOrRoots(status)) return folder.string() + " belongs to another user";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) && (holdsTheFile || !(status.st_mode & S_ISVTX))) {
      return "others may write " + folder.string();
    }
    if (folder == folder.root_path()) return {};
    holdsTheFile = false;
  }
}

// Crash reports of this run name the module and its libraries; setting them also refreshes
// the loaded images a fatal report lists, which now include FFmpeg's.
void NameInCrashReports(const fs::path& file, const MediaCodecModule& module) {
  CrashReporter& crash = CrashReporter::Instance();
  crash.SetExtra("media_module", file.string() + " (" + QUOR_MEDIA_BUILD_ID + ")");
  crash.SetExtra("media_libraries", module.libraries != nullptr ? module.libraries : "");
}

}  // namespace

const MediaCodecModule* LoadMediaCodecModule(const fs::path& folder) {
  std::vector<fs::path> candidates{folder / kModuleFile};
  // One folder up only inside a build folder: elsewhere that may be /tmp, which anyone writes.
  std::error_code error;
  if (fs::is_regular_file(folder.parent_path() / "CMakeCache.txt", error)) {
    candidates.push_back(folder.parent_path() / kModuleFile);
  }
  candidates.push_back(folder / QUOR_MEDIA_MODULE_FROM_BIN / kModuleFile);

  std::string failures;
  for (const fs::path& candidate : candidates) {
    if (!fs::is_regular_file(candidate, error)) continue;
    if (const std::string why = OthersCouldWrite(candidate); !why.empty()) {
      failures += " " + candidate.string() + ": refused, " + why + ";";
      continue;
    }
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failures += " " + candidate.string() + ": " + (why ? why : "not loaded") + ";";
      continue;
    }
    // Nothing of a module from another build is called: its types may differ from ours.
    const auto* build = static_cast<const char*>(::dlsym(handle, "quor_media_codec_build_id"));
    if (build == nullptr || std::strncmp(build, QUOR_MEDIA_BUILD_ID, sizeof QUOR_MEDIA_BUILD_ID) != 0) {
      failures += " " + candidate.string() + ": from another build (" +
                  (build ? std::string(build, ::strnlen(build, 64)) : std::string("unknown")) + ", ours is " +
                  QUOR_MEDIA_BUILD_ID + ");";
      ::dlclose(handle);
      continue;
    }
    using Entry = const MediaCodecModule* (*)(int, MediaCodecLog);
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "quor_media_codec_module"));
    const MediaCodecModule* module = entry ? entry(kMediaCodecModuleVersion, ModuleLog) : nullptr;
    if (module != nullptr) {
      NameInCrashReports(candidate, *module);
      return module;  // kept loaded for the rest of the process
    }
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
