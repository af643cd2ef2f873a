// ScanPackages over 1,000 installed packages: the first scan (every manifest parsed), a
// repeated scan with nothing changed, and, as the reference measured in the same run, a
// plain listing of the same tree (package folders, version folders, one stat per manifest).
// The repeated scan should cost little more than the listing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "wallpaper/library.h"

namespace {

namespace fs = std::filesystem;
// With one version folder in each package, a plain listing reads 1 + 1000 folders and asks for
// 1000 manifest times.
constexpr int kPackages = 1000;

class PackageTree {
 public:
  PackageTree() {
    std::string pattern = (fs::temp_directory_path() / "quor-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a
    // modifiable string.
    root_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // The benchmarks hand ScanPackages an empty argument, not this path, so the folder must stay
    // where the library looks under XDG_CONFIG_HOME.
    packages_ = root_ / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions";
    for (int i = 0; i < kPackages; ++i) {
      const fs::path folder = packages_ / ("package-" + std::to_string(i)) / "1.0.0";
      fs::create_directories(folder);
      // The stream is a temporary, closed at the end of the statement, so each manifest is written
      // out before the next begins. Package 7 gets the id "w7" and the name "Wallpaper 7".
      std::ofstream(folder / "manifest.json")
          << R"({"version":"1.0.0","mod":{"payload":{"wallpaper":[{"id":"w)" << i
          << R"(","name":"Wallpaper )" << i
          << R"(","dark":{"groups":[{"layers":[{"type":"live","unx":"game/data.unx","runner":{"version":"2.3.1","download_url":{"win":"https://cdn.example.com/w","linux":"https://cdn.example.com/l"}}}]}]},)"
          << R"("light":{"groups":[{"layers":[{"type":"live","unx":"game/light.unx","runner":{"version":"2.3.1","download_url":{"win":"https://cdn.example.com/w","linux":"https://cdn.example.com/l"}}}]}]}}]}}})";
    }
  }
  ~PackageTree() { fs::remove_all(root_); }
  const fs::path& packages() const { return packages_; }

 private:
  fs::path root_;
  fs::path packages_;
};

// The first call makes the tree and sets XDG_CONFIG_HOME for the whole process; the tree is
// removed at exit.
PackageTree& Tree() {
  static PackageTree tree;
  return tree;
}

void BM_FirstScan(benchmark::State& state) {
  // Called for its effect: the tree and the variable must exist before a library scans.
  Tree();
  for (auto _ : state) {
    // A new library each round, so nothing held by an earlier one can shorten the scan; making and
    // destroying it is timed too.
    quor::WallpaperLibrary library;
    library.ScanPackages({});
    benchmark::DoNotOptimize(library.Library().size());
  }
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond);

void BM_RepeatedScan(benchmark::State& state) {
  Tree();
  quor::WallpaperLibrary library;
  // This untimed scan fills the library, so every timed one is a repeat over an unchanged tree.
  library.ScanPackages({});
  for (auto _ : state) {
    library.ScanPackages({});
    benchmark::DoNotOptimize(library.Library().size());
  }
}
BENCHMARK(BM_RepeatedScan)->Unit(benchmark::kMillisecond);

void BM_PlainListing(benchmark::State& state) {
  // Fetched before the loop, so that building the tree is not timed if this benchmark runs first.
  const fs::path& packages = Tree().packages();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& package : fs::directory_iterator(packages)) {
      if (!package.is_directory()) continue;
      for (const auto& version : fs::directory_iterator(package.path())) {
        if (!version.is_directory()) continue;
        std::error_code error;
        // The error_code form does not throw, so a manifest that cannot be read does not end the
        // run.
        found += fs::last_write_time(version.path() / "manifest.json", error).time_since_epoch().count() != 0;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PlainListing)->Unit(benchmark::kMillisecond);

}  // namespace
