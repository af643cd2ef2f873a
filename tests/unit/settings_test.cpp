#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/settings_fixture.h"

namespace quor {
namespace {

using nlohmann::json;
using test::TakeCrashEvents;

class SettingsTest : public test::SettingsFixture {};

TEST_F(SettingsTest, DataFolderIsMadeUnderTheConfigHomeWithItsParents) {
  EXPECT_FALSE(std::filesystem::exists(dataFolder_));
  EXPECT_EQ(GetAppDataFolder(), dataFolder_);
  EXPECT_TRUE(std::filesystem::is_directory(dataFolder_));
  EXPECT_EQ(GetSettingsPath(), settingsFile_);
}

TEST_F(SettingsTest, DataFolderThatCannotBeMadeEndsTheProcess) {
  // A file where the vendor folder should be.
  test::WriteFile(root_.path() / "Tarvane Software", "in the way");
  EXPECT_EXIT(GetAppDataFolder(), ::testing::ExitedWithCode(1),
              "Couldn't create AppData directory!");
}

TEST_F(SettingsTest, MissingFileReadsAsNullAndFirstConfigMakesAFileWithOnlyThat) {
  EXPECT_TRUE(LoadSettings().is_null());
  EXPECT_EQ(GetRunningWallpaperSetting(), "");
  EXPECT_EQ(GetDisplayModeSetting(), "");
  EXPECT_TRUE(GetWallpaperConfig("/w/a.win").is_null());

  ASSERT_TRUE(SetWallpaperConfig("/w/a.win", json{{"speed", 2}}));
  EXPECT_EQ(LoadSettings(), (json{{"configs", {{"/w/a.win", {{"speed", 2}}}}}}));
  EXPECT_EQ(GetWallpaperConfig("/w/a.win"), (json{{"speed", 2}}));
  EXPECT_TRUE(TakeCrashEvents().empty());
}

TEST_F(SettingsTest, WrittenFormIsStableSortedIndentedAndUtf8) {
  const json document = {{"zeta", 1},
                         {"Alpha", {{"b", json::array({1, "two"})}, {"a", nullptr}}},
                         {"name", "Forêt – 森"},
                         {"alpha", true}};
  ASSERT_TRUE(SaveSettings(document));
  const std::string first = SettingsText();
  EXPECT_EQ(first,
            "{\n"
            "    \"Alpha\": {\n"
            "        \"a\": null,\n"
            "        \"b\": [\n"
            "            1,\n"
            "            \"two\"\n"
            "        ]\n"
            "    },\n"
            "    \"alpha\": true,\n"
            "    \"name\": \"Forêt – 森\",\n"
            "    \"zeta\": 1\n"
            "}\n");
  ASSERT_TRUE(SaveSettings(LoadSettings()));
  EXPECT_EQ(SettingsText(), first);
}

struct LoadCase {
  const char* name;
  const char* text;
  json expected;
  bool reportsParseError;
};

void PrintTo(const LoadCase& value, std::ostream* out) { *out << value.name; }


class SettingsLoadTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoadTest, LoadsWhatTheFileHolds) {
  const LoadCase& param = GetParam();
  WriteSettings(param.text);
  EXPECT_EQ(LoadSettings(), param.expected);

  const auto events = TakeCrashEvents();
  if (!param.reportsParseError) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  const json& event = events[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "json");
  EXPECT_EQ(event["message"]["formatted"], "Error parsing JSON file");
  EXPECT_EQ(event["exception"]["type"], "nlohmann::json::parse_error");
  EXPECT_THAT(event["exception"]["value"].get<std::string>(),
              ::testing::StartsWith("[json.exception.parse_error."));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLoadTest,
    ::testing::Values(
        LoadCase{"Empty", "", nullptr, true},
        LoadCase{"Whitespace", " \n ", nullptr, true},
        LoadCase{"ByteOrderMarkAndCrLf", "\xEF\xBB\xBF{\r\n    \"a\": \"\xC3\xA9\"\r\n}\r\n",
                 json{{"a", "é"}}, false},
        LoadCase{"TextAfterTheFirstValueIsIgnored", "{\"a\": 1} trailing {garbage", json{{"a", 1}},
                 false},
        // Members started before the cut survive, with what was read of their values.
        LoadCase{"CutInTheMiddle",
                 "{\"startedBefore\": true, \"configs\": {\"/w\": {\"x\": 1}, \"/v\": {\"y\": [1, 2",
                 json{{"startedBefore", true},
                      {"configs", {{"/w", {{"x", 1}}}, {"/v", {{"y", json::array({1, 2})}}}}}},
                 true},
        LoadCase{"CutAfterAKey", "{\"userId\": \"u\", \"runningWallpaper\":",
                 json{{"userId", "u"}, {"runningWallpaper", nullptr}}, true},
        LoadCase{"Comment", "{\"a\": 1 /* no */}", json{{"a", 1}}, true},
        LoadCase{"TopLevelArray", "[1, 2]", json::array({1, 2}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, GettersAnswerEmptyForWrongTypesAndNonObjectDocuments) {
  WriteSettings(R"({"runnerPath": 5, "wallpaperPath": "/p", "tessaryPath": null,
                    "displayMode": "span", "runningWallpaper": ["x"], "configs": "oops"})");
  EXPECT_EQ(GetRunnerPathSetting(), "");
  EXPECT_EQ(GetWallpaperPathSetting(), "/p");
  EXPECT_EQ(GetTessaryPathSetting(), "");
  EXPECT_EQ(GetDisplayModeSetting(), "span");
  EXPECT_EQ(GetRunningWallpaperSetting(), "");
  EXPECT_TRUE(GetWallpaperConfig("/w").is_null());

  for (const char* text : {"[\"runnerPath\"]", "\"runnerPath\"", "42", "true"}) {
    WriteSettings(text);
    EXPECT_EQ(GetRunnerPathSetting(), "") << text;
    EXPECT_TRUE(GetWallpaperConfig("/w").is_null()) << text;
  }
}

TEST_F(SettingsTest, ChangesKeepUnknownKeysAndReplaceWhatIsNotAnObject) {
  WriteSettings(R"({"handEdited": {"keep": [1, 2]}, "configs": "oops", "runnerPath": "/r"})");
  ASSERT_TRUE(SetWallpaperConfig("/w", json{{"a", 1}}));
  EXPECT_EQ(LoadSettings(), (json{{"handEdited", {{"keep", json::array({1, 2})}}},
                                  {"configs", {{"/w", {{"a", 1}}}}},
                                  {"runnerPath", "/r"}}));

  WriteSettings("[1, 2, 3]");
  ASSERT_TRUE(UpdateSettings([](json& document) { document["displayMode"] = "mirror"; }));
  EXPECT_EQ(LoadSettings(), (json{{"displayMode", "mirror"}}));
}

TEST_F(SettingsTest, PartialDocumentSurvivesTheNextSave) {
  WriteSettings("{\"userId\": \"abc\", \"configs\": {\"/w\": {\"x\": 1}}, \"runn");
  ASSERT_TRUE(SetWallpaperConfig("/v", json{{"y", 2}}));
  EXPECT_EQ(LoadSettings(),
            (json{{"userId", "abc"}, {"configs", {{"/w", {{"x", 1}}}, {"/v", {{"y", 2}}}}}}));
}

TEST_F(SettingsTest, ConcurrentChangesLoseNothingAndLeaveNoTemporaryFiles) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string path = "/w/" + std::to_string(t) + "/" + std::to_string(i);
          EXPECT_TRUE(SetWallpaperConfig(path, json{{"i", i}}));
          // Readers in between never see half a file.
          EXPECT_TRUE(LoadSettings().is_object());
        }
      });
    }
  }
  const json configs = LoadSettings()["configs"];
  EXPECT_EQ(configs.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(configs["/w/7/19"], (json{{"i", 19}}));
  EXPECT_TRUE(TakeCrashEvents().empty());

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dataFolder_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("settings.json"));
}

TEST_F(SettingsTest, FailedSaveIsReportedAndKeepsWhatWasThere) {
  // A folder where the file should be: nothing can replace it.
  std::filesystem::create_directories(settingsFile_);
  EXPECT_FALSE(SaveSettings(json{{"a", 1}}));
  EXPECT_FALSE(SetWallpaperConfig("/w", json{{"a", 1}}));
  EXPECT_TRUE(std::filesystem::is_directory(settingsFile_));
}

}  // namespace
}  // namespace quor
