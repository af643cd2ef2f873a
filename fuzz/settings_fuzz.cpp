// The settings file as anyone may have left it: read, then one load-change-save cycle.
// Nothing of a document that reads cleanly may be lost by our own save, and what we saved
// must read back.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/json_text.h"
#include "fuzz_support.h"
#include "settings/settings.h"

using nlohmann::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::PrivateHome();
  quor::fuzz::SilenceDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path = quor::GetSettingsPath();
  // Copies of unreadable files the last input left are not this input's business.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
  const std::string_view text = quor::fuzz::AsText(data, size);
  quor::fuzz::WriteFile(path, text);

  // The file reads as its text parses.
  const quor::ParsedJson parsed = quor::ParseSettingsText(text);
  if (parsed.ok() && quor::LoadSettings() != parsed.value) {
    quor::fuzz::Fail("LoadSettings and ParseSettingsText disagree on a clean file");
  }
  (void)quor::GetRunningWallpaperSetting();
  (void)quor::GetDisplayModeSetting();
  (void)quor::GetWallpaperPathSetting();
  (void)quor::GetWallpaperConfig("/tmp/a.win");

  if (!quor::UpdateSettings([](json& document) { document["fuzzProbe"] = 1; })) {
    quor::fuzz::Fail("the settings could not be saved");
  }
  const json after = quor::LoadSettings();
  if (!after.is_object() || after.value("fuzzProbe", 0) != 1) {
    quor::fuzz::Fail("what UpdateSettings saved does not read back");
  }
  if (parsed.ok() && parsed.value.is_object()) {
    for (const auto& [key, value] : parsed.value.items()) {
      if (key == "fuzzProbe") continue;
      const auto kept = after.find(key);
      if (kept == after.end() || *kept != value) quor::fuzz::Fail("a setting was lost by a save");
    }
  }
  // No temporary file of the atomic write (".settings.json.XXXXXX") is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(".settings.json.")) {
      quor::fuzz::Fail("a temporary file was left beside settings.json");
    }
  }
  return 0;
}
