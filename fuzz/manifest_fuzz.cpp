// A package's manifest.json as anyone may have written it: both variants read on their own
// and through a library scan. A record may only name a file inside its package.

#include <cstdint>
#include <filesystem>

#include "common/text.h"
#include "fuzz_support.h"
#include "wallpaper/library.h"

namespace fs = std::filesystem;

namespace {

fs::path PackageFolder() {
  static const fs::path folder = [] {
    const fs::path version = quor::PackagesFolder() / "package" / "1.0";
    fs::create_directories(version / "game");
    // Files a manifest may name, so paths that resolve do resolve.
    quor::fuzz::WriteFile(version / "game" / "scene.win", "scene");
    quor::fuzz::WriteFile(version / "picture.png", "not really a picture");
    return version;
  }();
  return folder;
}

void CheckInside(const std::optional<quor::WallpaperInfo>& info) {
  if (!info) return;
  const fs::path relative = info->path.lexically_normal().lexically_relative(PackageFolder());
  if (relative.empty() || *relative.begin() == "..") quor::fuzz::Fail("a record names a file outside its package");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::PrivateHome();
  quor::fuzz::SilenceDiagnostics();
  PackageFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path manifest = PackageFolder() / "manifest.json";
  quor::fuzz::WriteFile(manifest, quor::fuzz::AsText(data, size));
  const fs::path current = PackageFolder() / "game" / "scene.win";
  CheckInside(quor::ReadManifest(manifest, false, current));
  CheckInside(quor::ReadManifest(manifest, true, current));

  quor::WallpaperLibrary library;
  library.ScanPackages(current);
  for (const auto& record : library.Library()) {
    CheckInside(record);
    (void)library.FindOtherVariant(record);
    (void)quor::PathToUtf8(record.path);
  }
  return 0;
}
