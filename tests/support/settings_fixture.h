/*
 * Gives each test a fresh data folder reached through XDG_CONFIG_HOME, with crash events already
 * drained, and helpers to write and read the settings file in it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace quor::test {

// Points the data folder at a fresh temporary folder and clears earlier crash events.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", root_.path().string());
    dataFolder_ = root_.path() / "Tarvane Software" / "Quor Live Wallpaper";
    settingsFile_ = dataFolder_ / "settings.json";
    TakeCrashEvents();
  }
  void TearDown() override { env_.reset(); }

  void WriteSettings(const std::string& text) {
    // The temporary root starts out empty and WriteFile creates no folders, so the path is made
    // first.
    std::filesystem::create_directories(dataFolder_);
    WriteFile(settingsFile_, text);
  }
  std::string SettingsText() const { return ReadFile(settingsFile_); }

  TempDir root_;
  std::unique_ptr<ScopedEnv> env_;
  std::filesystem::path dataFolder_;
  std::filesystem::path settingsFile_;
};

}  // namespace quor::test
