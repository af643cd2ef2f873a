// A packages folder as anyone may have laid it out: files, folders, symbolic links (to
// themselves, out of the tree, to system files) and FIFOs, scanned twice as the tray does
// (the second scan is incremental). The scan must neither crash nor block.
//
// Input: one entry per line, "<kind> <path> <rest>": kind f (file; rest: its text, "\n" as
// the two characters \ and n), d (folder), l (symbolic link; rest: the target as written),
// p (FIFO). Paths are relative to the packages folder; ".." and absolute paths are skipped.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "wallpaper/library.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxEntries = 48;
constexpr int kMaxDepth = 6;

std::optional<fs::path> InsideTree(const fs::path& root, std::string_view text) {
  const fs::path relative(text);
  if (text.empty() || relative.has_root_path()) return std::nullopt;
  int depth = 0;
  for (const auto& part : relative) {
    if (part == ".." || ++depth > kMaxDepth) return std::nullopt;
  }
  return root / relative;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Build(const fs::path& root, std::string_view input) {
  std::error_code error;
  int entries = 0;
  while (!input.empty() && entries++ < kMaxEntries) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.size() < 3 || line[1] != ' ') continue;
    const char kind = line[0];
    line.remove_prefix(2);
    const auto space = line.find(' ');
    const auto path = InsideTree(root, line.substr(0, space));
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!path) continue;
    fs::create_directories(path->parent_path(), error);
    switch (kind) {
      case 'f': quor::fuzz::WriteFile(*path, Unescape(rest)); break;
      case 'd': fs::create_directories(*path, error); break;
      case 'l': fs::create_symlink(fs::path(std::string(rest)), *path, error); break;
      case 'p': ::mkfifo(path->c_str(), 0600); break;
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::PrivateHome();
  quor::fuzz::SilenceDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = quor::PackagesFolder();
  std::error_code error;
  fs::remove_all(root, error);
  fs::create_directories(root, error);
  Build(root, quor::fuzz::AsText(data, size));

  quor::WallpaperLibrary library;
  const fs::path current = root / "a" / "1.0" / "scene.win";
  library.ScanPackages(current);
  library.ScanPackages(current);
  for (const auto& record : library.Library()) (void)library.FindOtherVariant(record);
  quor::WallpaperLibrary fresh;
  fresh.ScanPackages(fs::path());
  return 0;
}
