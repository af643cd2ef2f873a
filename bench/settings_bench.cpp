// The settings file is re-read on every getter and rewritten whole on every change. These
// measure a load and a load-change-save cycle against the bare JSON parse and dump of the
// same document, so the cost of the store's own work shows as a ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "settings/settings.h"

namespace {

using nlohmann::json;

json TypicalDocument() {
  json document = {{"startedBefore", true},
                   {"version", 1},
                   {"userId", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                   {"displayMode", "span"},
                   {"runningWallpaper", "/home/user/wallpapers/forest/1.0/forest.win"}};
  for (int i = 0; i < 20; ++i) {
    json values;
    for (int k = 0; k < 15; ++k) values["param" + std::to_string(k)] = k * 1.5;
    values["colour"] = "#336699";
    document["configs"]["/home/user/wallpapers/w" + std::to_string(i) + "/w.win"] = values;
  }
  return document;
}

class SettingsFolder {
 public:
  SettingsFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quor-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    quor::SaveSettings(TypicalDocument());
  }
  ~SettingsFolder() { std::filesystem::remove_all(folder_); }

 private:
  std::filesystem::path folder_;
};

void BM_ParseOnly(benchmark::State& state) {
  const std::string text = quor::SerializeSettings(TypicalDocument());
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
}
BENCHMARK(BM_ParseOnly);

void BM_LoadSettings(benchmark::State& state) {
  SettingsFolder folder;
  for (auto _ : state) benchmark::DoNotOptimize(quor::LoadSettings());
}
BENCHMARK(BM_LoadSettings);

void BM_ParseAndDumpOnly(benchmark::State& state) {
  const std::string text = quor::SerializeSettings(TypicalDocument());
  for (auto _ : state) {
    json document = json::parse(text);
    document["configs"]["x"] = 1;
    benchmark::DoNotOptimize(quor::SerializeSettings(document));
  }
}
BENCHMARK(BM_ParseAndDumpOnly);

void BM_SetWallpaperConfig(benchmark::State& state) {
  SettingsFolder folder;
  int i = 0;
  for (auto _ : state) quor::SetWallpaperConfig("/w/" + std::to_string(i++ % 8), json{{"a", 1}});
}
BENCHMARK(BM_SetWallpaperConfig);

}  // namespace

