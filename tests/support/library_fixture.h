/*
 * Gives tests a package library on disk and the JSON manifests to fill it. SetUp places the data
 * folders under root_ and directs the XDG data variables to them, so it has to run before
 * WritePackage, which builds its paths on packages_. LiveManifest and MediaManifest only build
 * JSON in memory, so a test can change the result before it hands it to WritePackage.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/settings.h"
#include "support/settings_fixture.h"

namespace quor::test {

// A private home: config (settings, packages), local data (IDE builds) and common data
// (IDE runtimes) all point into the test's temporary folder.
class LibraryFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    localData_ = root_.path() / "local";
    commonData_ = root_.path() / "common";
    std::filesystem::create_directories(localData_);
    std::filesystem::create_directories(commonData_);
    dataHome_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", localData_.string());
    // The list is searched in order, so the test's folder comes ahead of the system's; /usr/share
    // stays in it so that data installed there can still be found.
    dataDirs_ = std::make_unique<ScopedEnv>("XDG_DATA_DIRS", commonData_.string() + ":/usr/share");
    packages_ = root_.path() / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions";
  }
  void TearDown() override {
    dataDirs_.reset();
    dataHome_.reset();
    SettingsFixture::TearDown();
  }

  // Writes <packages>/<key>/<version>/manifest.json and returns its path.
  std::filesystem::path WritePackage(const std::string& key, const nlohmann::json& manifest,
                                     const std::string& version = "1.0") {
    // The folder is named by the argument, not by the manifest's own version: a LiveManifest that
    // says 1.4.0 lands in 1.0 by default.
    const auto folder = packages_ / key / version;
    std::filesystem::create_directories(folder);
    const auto path = folder / "manifest.json";
    WriteFile(path, manifest.dump());
    return path;
  }

  // Sets a file's last-write time relative to now.
  static void SetAge(const std::filesystem::path& path, std::chrono::seconds age) {
    // A positive age lies in the past: 60 s makes the file look a minute old. The file must exist,
    // or last_write_time throws.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  }

  std::filesystem::path localData_;
  std::filesystem::path commonData_;
  std::filesystem::path packages_;
  std::unique_ptr<ScopedEnv> dataHome_;
  std::unique_ptr<ScopedEnv> dataDirs_;
};

// Manifests in the current layout.
inline nlohmann::json LiveManifest(const std::string& name, const std::string& unx,
                                   const std::string& lightUnx = "") {
  using nlohmann::json;
  // nlohmann::json turns a brace list of pairs that each start with a string into an object;
  // json::array keeps one-element lists such as layers and groups as arrays.
  const auto variant = [](const std::string& file) {
    return json{{"groups",
                 json::array({{{"layers", json::array({{{"type", "live"},
                                                         {"unx", file},
                                                         {"runner",
                                                          {{"version", "2.3.1"},
                                                           {"download_url",
                                                            {{"win", "https://cdn.example.com/win/lw-runner.exe"},
                                                             {"linux", "https://cdn.example.com/linux/lw-runner"}}}}}}})}}})}};
  };
  json wallpaper = {{"id", "live-" + name}, {"name", name}, {"dark", variant(unx)}};
  if (!lightUnx.empty()) wallpaper["light"] = variant(lightUnx);
  return json{{"version", "1.4.0"}, {"mod", {{"payload", {{"wallpaper", json::array({wallpaper})}}}}}};
}

// Same nesting as LiveManifest, but the layer names a resource and has no runner. The type is also
// part of the id: type "video" and name "a" give "video-a".
inline nlohmann::json MediaManifest(const std::string& name, const std::string& type,
                                    const std::string& resource,
                                    const std::string& lightResource = "") {
  using nlohmann::json;
  const auto variant = [&](const std::string& file) {
    return json{{"groups", json::array({{{"layers", json::array({{{"type", type}, {"resource", file}}})}}})}};
  };
  json wallpaper = {{"id", type + "-" + name}, {"name", name}, {"dark", variant(resource)}};
  if (!lightResource.empty()) wallpaper["light"] = variant(lightResource);
  return json{{"version", "3"}, {"mod", {{"payload", {{"wallpaper", json::array({wallpaper})}}}}}};
}

}  // namespace quor::test
