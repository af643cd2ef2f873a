#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quor::platform {

// Addresses of the calling thread's stack, innermost first, without this call's frames.
std::vector<std::uintptr_t> CaptureStackTrace();

struct LoadedImage {
  std::string path;  // UTF-8
  std::uintptr_t base = 0;
};

// The executable and the libraries loaded now, so stack addresses can be symbolised later.
std::vector<LoadedImage> LoadedImages();
// Their file format as crash services name it: "elf" on Linux, "pe" on Windows.
const char* LoadedImageFormat();

// Records fatal signals / unhandled exceptions as event files in `folder`. The crash
// path may not allocate or lock, so it writes a text prepared in advance:
// `eventTail` is a JSON object's members after its opening brace (ending with "}"),
// to which the handler prepends the exception, stack and time of the crash.
// Installing twice only replaces the folder.
void InstallFatalHandler(const std::filesystem::path& folder);
void SetFatalEventTail(std::string_view eventTail);
void UninstallFatalHandler();

// A spare signal stack for the calling thread while the object lives, so a stack overflow
// on that thread still reaches the fatal handler. Every thread the program starts holds one
// (StartThread does it).
class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();
  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

 private:
  void* stack_ = nullptr;
};

}  // namespace quor::platform
