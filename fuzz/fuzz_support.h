#pragma once

// Shared by the fuzz targets: a private home for the code that reads the data folder, and
// silent diagnostics (a line per input would cost more than the input itself).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/debug_log.h"

namespace quor::fuzz {

// A fresh folder under $TMPDIR (scripts/fuzz gives each run its own) that HOME and the XDG
// folders point into. Call once, before any code asks for a known folder.
inline std::filesystem::path PrivateHome() {
  static const std::filesystem::path home = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quor-fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "data");
    std::filesystem::create_directories(folder / "common");
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder / "common").c_str(), 1);
    // Left behind only when the run ends abnormally (a finding); scripts/fuzz clears $TMPDIR.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
    return folder;
  }();
  return home;
}

inline void SilenceDiagnostics() {
  static DebugLogCapture silence(DebugLogCapture::Mode::Discard);
}

inline void WriteFile(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A finding that is not a crash: printed, then ended the way libFuzzer records a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

}  // namespace quor::fuzz
