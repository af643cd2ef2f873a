/*
 * Exercises the settings store on real files: how text is read, how a change is applied and
 * written, and what becomes of a file that cannot be used. The tests put some state on disk, call
 * the public functions, then look at the file, its neighbours and the reported events. The rule
 * behind the failure tests is that a change is either saved with the old content kept, or refused
 * with the old file left in place. Two helper classes cause real system failures for as long as
 * they live, so their scope decides which calls fail.
 */
#include "settings/settings.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <thread>

#include "common/debug_log.h"
#include "support/settings_fixture.h"

namespace quor {
namespace {

using nlohmann::json;
using test::TakeCrashEvents;

class SettingsTest : public test::SettingsFixture {};

TEST_F(SettingsTest, DataFolderIsMadeUnderTheConfigHomeWithItsParents) {
  // Asking for the folder is what makes it, so its absence has to be checked first.
  EXPECT_FALSE(std::filesystem::exists(dataFolder_));
  EXPECT_EQ(GetAppDataFolder(), dataFolder_);
  EXPECT_TRUE(std::filesystem::is_directory(dataFolder_));
  EXPECT_EQ(GetSettingsPath(), settingsFile_);
}

TEST_F(SettingsTest, DataFolderThatCannotBeMadeEndsTheProcess) {
  // A file where the vendor folder should be.
  test::WriteFile(root_.path() / "Tarvane Software", "in the way");
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
  // matches the message against what the child wrote to stderr.
  EXPECT_EXIT(GetAppDataFolder(), ::testing::ExitedWithCode(1),
              "Couldn't create AppData directory!");
}

TEST_F(SettingsTest, MissingFileReadsAsNullAndFirstConfigMakesAFileWithOnlyThat) {
  EXPECT_TRUE(LoadSettings().is_null());
  EXPECT_EQ(GetRunningWallpaperSetting(), "");
  EXPECT_EQ(GetDisplayModeSetting(), "");
  EXPECT_TRUE(GetWallpaperConfig("/w/a.win").is_null());

  ASSERT_TRUE(SetWallpaperConfig("/w/a.win", json{{"speed", 2}}));
  // The parentheses around the json value are needed: the preprocessor does not group by braces
  // and would split the macro's arguments at the commas.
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
  // Keys are ordered by byte value, so "Alpha" comes before "alpha", and text outside ASCII is
  // written as it is, not as escapes.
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

// One file text and what loading it must give. The value and the error report are checked apart,
// since a damaged file can still yield members. The name becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores.
struct LoadCase {
  const char* name;
  const char* text;
  json expected;
  bool reportsParseError;
};

// gtest finds this by the argument's type and prints the case's name instead of the struct's raw
// bytes.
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
  // One load reports one event, however much of the file was lost.
  ASSERT_EQ(events.size(), 1u);
  const json& event = events[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "json");
  EXPECT_EQ(event["message"]["formatted"], "Error parsing JSON file");
  EXPECT_EQ(event["exception"]["type"], "nlohmann::json::parse_error");
  // Only the start is compared, because the rest of the text tells the kind and place of the
  // error, which differ from case to case.
  EXPECT_THAT(event["exception"]["value"].get<std::string>(),
              ::testing::StartsWith("[json.exception.parse_error."));
}

// Reading goes as far as it can. CutInTheMiddle ends inside the array of y and still gives x and
// the numbers 1 and 2; CutAfterAKey has a key but no value, so the member is there as null. An
// empty file is reported, unlike a missing one, while text after a complete first value is not.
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
  // A value of the wrong type reads like an absent one; the getter does not convert the 5 to text
  // or throw.
  EXPECT_EQ(GetRunnerPathSetting(), "");
  EXPECT_EQ(GetWallpaperPathSetting(), "/p");
  EXPECT_EQ(GetTessaryPathSetting(), "");
  EXPECT_EQ(GetDisplayModeSetting(), "span");
  EXPECT_EQ(GetRunningWallpaperSetting(), "");
  EXPECT_TRUE(GetWallpaperConfig("/w").is_null());

  // None of these has members, and nlohmann::json throws when such a value is indexed by name, so
  // the getters have to deal with the type. The first text even holds the key's name, but as an
  // element.
  for (const char* text : {"[\"runnerPath\"]", "\"runnerPath\"", "42", "true"}) {
    WriteSettings(text);
    EXPECT_EQ(GetRunnerPathSetting(), "") << text;
    EXPECT_TRUE(GetWallpaperConfig("/w").is_null()) << text;
  }
}

TEST_F(SettingsTest, ChangesKeepUnknownKeysAndReplaceWhatIsNotAnObject) {
  WriteSettings(R"({"handEdited": {"keep": [1, 2]}, "configs": "oops", "runnerPath": "/r"})");
  // Only configs is replaced, because a string cannot take a member; the unknown handEdited is
  // carried over as it was.
  ASSERT_TRUE(SetWallpaperConfig("/w", json{{"a", 1}}));
  EXPECT_EQ(LoadSettings(), (json{{"handEdited", {{"keep", json::array({1, 2})}}},
                                  {"configs", {{"/w", {{"a", 1}}}}},
                                  {"runnerPath", "/r"}}));

  WriteSettings("[1, 2, 3]");
  // The change must be handed something it can index by name; with the array still there,
  // document["displayMode"] would throw.
  ASSERT_TRUE(UpdateSettings([](json& document) { document["displayMode"] = "mirror"; }));
  EXPECT_EQ(LoadSettings(), (json{{"displayMode", "mirror"}}));
}

TEST_F(SettingsTest, PartialDocumentSurvivesTheNextSave) {
  // The text stops inside a key, so that last member is lost altogether. The ones before it are
  // read, and the save must build on them.
  WriteSettings("{\"userId\": \"abc\", \"configs\": {\"/w\": {\"x\": 1}}, \"runn");
  ASSERT_TRUE(SetWallpaperConfig("/v", json{{"y", 2}}));
  EXPECT_EQ(LoadSettings(),
            (json{{"userId", "abc"}, {"configs", {{"/w", {{"x", 1}}}, {"/v", {{"y", 2}}}}}}));
}

TEST_F(SettingsTest, ConcurrentChangesLoseNothingAndLeaveNoTemporaryFiles) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  {
    // The threads join when the vector goes at the end of this block, so all 8 x 20 = 160 writes
    // are done before the file is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string path = "/w/" + std::to_string(t) + "/" + std::to_string(i);
          // Each path is written just once, so a writer that saved on top of an outdated document
          // would leave fewer than 160 entries.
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
  // A single name also rules out a copy set aside as unreadable, which a half-written file would
  // have led to.
  EXPECT_THAT(names, ::testing::ElementsAre("settings.json"));
}

TEST_F(SettingsTest, NumbersBeyondADoubleReadAsTheLargestValueAndSpoilNothing) {
  // 1e400 and -2E+999 are valid JSON but beyond a double's range of about 1.8e308, and
  // nlohmann::json by itself treats them as an error. Here they are clamped and the members after
  // them are still read; 1e-400 is too small and becomes 0.
  WriteSettings(R"({"userId": "u", "startedBefore": true, "big": 1e400, "small": -2E+999, "tiny": 1e-400,
                    "wallpaperPath": "/p"})");
  const json document = LoadSettings();
  EXPECT_EQ(document["userId"], "u");
  EXPECT_EQ(document["big"], std::numeric_limits<double>::max());
  EXPECT_EQ(document["small"], -std::numeric_limits<double>::max());
  EXPECT_EQ(document["tiny"], 0.0);
  EXPECT_EQ(GetWallpaperPathSetting(), "/p");
  EXPECT_TRUE(TakeCrashEvents().empty());
}

// Lists the files set aside beside the settings file. A directory is read in no fixed order, so
// the names are sorted; a time follows the prefix, which puts the newest last. The folder must
// exist, or directory_iterator throws.
std::vector<std::filesystem::path> KeptUnreadable(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(entry.path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST_F(SettingsTest, AnUnreadableFileIsKeptBesideTheNewOneAndOnlyTheNewestFew) {
  const std::string damaged = "{\"userId\": \"u\", \"wallpaperPath\": \"/p\", \"x\": tru";
  WriteSettings(damaged);
  // What a first run does with it: marks it and saves.
  ASSERT_TRUE(UpdateSettings([](json& document) { document["startedBefore"] = true; }));
  // The cut word tru leaves x as null, and the members before it go into the new file together
  // with the change.
  EXPECT_EQ(LoadSettings(), (json{{"userId", "u"}, {"wallpaperPath", "/p"}, {"x", nullptr}, {"startedBefore", true}}));
  auto kept = KeptUnreadable(dataFolder_);
  ASSERT_EQ(kept.size(), 1u);
  // What is kept are the damaged bytes themselves, not the part that could be parsed.
  EXPECT_EQ(test::ReadFile(kept[0]), damaged);
  EXPECT_FALSE(TakeCrashEvents().empty());

  // Reading alone keeps nothing; a readable file is never kept.
  ASSERT_TRUE(SetWallpaperConfig("/w", json{{"a", 1}}));
  EXPECT_EQ(KeptUnreadable(dataFolder_).size(), 1u);

  // With the first damaged file this makes six. The rounds follow each other at once, so names
  // made within the same second must still differ and sort in order for back() to be the last one.
  for (int i = 0; i < 5; ++i) {
    WriteSettings("not json " + std::to_string(i));
    ASSERT_TRUE(SetWallpaperConfig("/w", json{{"a", i}}));
  }
  kept = KeptUnreadable(dataFolder_);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kKeptUnreadableSettings));
  EXPECT_EQ(test::ReadFile(kept.back()), "not json 4");
  TakeCrashEvents();
}

TEST_F(SettingsTest, TooDeepAFileIsAParseErrorNotACrash) {
  // The brackets are balanced, so the depth is the only thing wrong. Code that recursed once for
  // each of 100000 levels could run out of stack.
  const int depth = 100000;
  WriteSettings("{\"userId\": \"u\", \"configs\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  const json document = LoadSettings();
  EXPECT_EQ(document["userId"], "u");
  const auto events = TakeCrashEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "Error parsing JSON file");
}

// Wraps the number 1 in depth arrays, so Nested(2) is [[1]]. The explicit json::array matters:
// braces around a single json value may copy it instead of wrapping it, and the depth would not
// grow.
json Nested(int depth) {
  json value = 1;
  for (int i = 0; i < depth; ++i) value = json::array({value});
  return value;
}

TEST_F(SettingsTest, ConfigurationsTooDeepOrTooLargeAreNotStored) {
  ASSERT_TRUE(SetWallpaperConfig("/w", json{{"keep", 1}}));
  const std::string before = SettingsText();

  // The configuration sits inside configs, which sits inside the document, and both levels count.
  // So kMaxJsonDepth - 1 comes to one level too many, and kMaxJsonDepth - 2 just fits.
  EXPECT_FALSE(SetWallpaperConfig("/w", Nested(kMaxJsonDepth - 1)));
  EXPECT_FALSE(SetWallpaperConfig("/w", json{{"text", std::string(70 * 1024, 'x')}}));
  // Small as text, but every line indented 4 spaces a level.
  json wide = json::array();
  // Without indentation one Nested(100) is 201 characters, about 400 KB for all 2000. Indented
  // below configs and /w, each one carries some 42,400 spaces, which makes about 85 MB.
  for (int i = 0; i < 2000; ++i) wide.push_back(Nested(100));
  EXPECT_FALSE(SetWallpaperConfig("/w", wide));
  EXPECT_EQ(SettingsText(), before);

  // The deepest that fits is stored and read back whole.
  ASSERT_TRUE(SetWallpaperConfig("/w", Nested(kMaxJsonDepth - 2)));
  EXPECT_EQ(GetWallpaperConfig("/w"), Nested(kMaxJsonDepth - 2));
  EXPECT_TRUE(TakeCrashEvents().empty());
}

TEST_F(SettingsTest, TemporaryFilesOfAKilledSaveAreRemovedAtStartAndNothingElse) {
  WriteSettings("{}");
  // The first two end in six letters or digits and are swept. keep-me has seven characters and a
  // hyphen, so it does not match, and a file set aside as unreadable still holds the user's data
  // and stays.
  for (const char* name : {".settings.json.Ab12Cd", ".settings.json.zzzzzz", ".settings.json.keep-me",
                           "settings.json.unreadable-20260101T000000Z", "other.txt"}) {
    test::WriteFile(dataFolder_ / name, "x");
  }
  RemoveStaleSettingsFiles();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dataFolder_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(".settings.json.keep-me", "other.txt", "settings.json",
                                                     "settings.json.unreadable-20260101T000000Z"));
}

// What the user is told about lost changes, for the life of one test.
class ToldUser {
 public:
  ToldUser() {
    // The handler shares ownership of the list, so it can still write to it should it outlive this
    // object.
    SetSettingsSaveFailedHandler([messages = messages_](const std::string& text) { messages->push_back(text); });
  }
  // Without this, failures in later tests would go on being added to this test's list.
  ~ToldUser() { SetSettingsSaveFailedHandler(nullptr); }
  const std::vector<std::string>& Messages() const { return *messages_; }

 private:
  std::shared_ptr<std::vector<std::string>> messages_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(SettingsTest, FailedSaveIsLoggedTheUserToldOnceAndWhatWasThereKept) {
  // A folder where the file should be: nothing can replace it.
  std::filesystem::create_directories(settingsFile_);
  ToldUser told;
  DebugLogCapture log;
  EXPECT_FALSE(SaveSettings(json{{"a", 1}}));
  EXPECT_FALSE(SetWallpaperConfig("/w", json{{"a", 1}}));
  // The change must not even be called, since there is no document it could work on.
  EXPECT_FALSE(UpdateSettings([](json&) { ADD_FAILURE() << "a change on top of a folder"; }));
  EXPECT_TRUE(std::filesystem::is_directory(settingsFile_));
  EXPECT_TRUE(KeptUnreadable(dataFolder_).empty());

  EXPECT_TRUE(log.Contains("Settings not saved: " + settingsFile_.string() + " is a folder\n"));
  // Three failed saves in a row give a single message.
  ASSERT_EQ(told.Messages().size(), 1u);
  EXPECT_THAT(told.Messages()[0], ::testing::HasSubstr(settingsFile_.string() + " is a folder"));
}

// Every descriptor the process may open is taken while it lives (EMFILE, as on a busy
// system or a leaking library).
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    // Only the soft limit is lowered, which can be undone later. The cap of 1024 keeps the loop
    // below short on systems that allow a huge number of descriptors.
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // dup hands out one descriptor after another until the limit is reached and it returns -1.
    for (int fd; (fd = ::dup(2)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

TEST_F(SettingsTest, AFileThatCannotBeReadForAMomentIsNeitherReplacedNorMovedAndReadAgainLater) {
  const std::string text = R"({"startedBefore": true, "configs": {"/w": {"a": 1}}})";
  WriteSettings(text);
  ToldUser told;
  {
    // The block ends before the checks below, because SettingsText and the directory listing need
    // descriptors themselves.
    NoDescriptorsLeft exhausted;
    EXPECT_FALSE(UpdateSettings([](json&) { ADD_FAILURE() << "a change on top of nothing"; }));
    EXPECT_FALSE(SaveSettings(json{{"displayMode", "span"}}));
    // nullopt means the content is unknown, which is not the same as a document that is null.
    EXPECT_EQ(TryLoadSettings(), std::nullopt);
  }
  EXPECT_EQ(SettingsText(), text);
  EXPECT_TRUE(KeptUnreadable(dataFolder_).empty());
  EXPECT_EQ(told.Messages().size(), 1u);

  // Readable again: the next change goes on top of everything.
  ASSERT_TRUE(UpdateSettings([](json& document) { document["displayMode"] = "span"; }));
  EXPECT_EQ(LoadSettings(), (json{{"startedBefore", true}, {"configs", {{"/w", {{"a", 1}}}}}, {"displayMode", "span"}}));
  EXPECT_TRUE(KeptUnreadable(dataFolder_).empty());
}

TEST_F(SettingsTest, AnInputOutputErrorKeepsTheFileAsItIs) {
  // Reading a process's own memory at address 0 fails with EIO, like a failing disk.
  std::filesystem::create_directories(dataFolder_);
  std::filesystem::create_symlink("/proc/self/mem", settingsFile_);
  EXPECT_TRUE(LoadSettings().is_null());
  // LoadSettings answers null here just as for a missing file; TryLoadSettings is the one that
  // shows the failure.
  EXPECT_EQ(TryLoadSettings(), std::nullopt);
  EXPECT_FALSE(SetWallpaperConfig("/w", json{{"a", 1}}));
  // It is still the same link, so the refused save neither replaced the path nor moved it aside.
  EXPECT_EQ(std::filesystem::read_symlink(settingsFile_), "/proc/self/mem");
  EXPECT_TRUE(KeptUnreadable(dataFolder_).empty());
}

// Files larger than a limit cannot be written while it lives (EFBIG, like a full quota).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the write
    // fail with EFBIG, so it has to be set before the limit is lowered.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // The hard limit stays as it was, so the destructor may raise the soft one again without
    // privileges. The limit holds for every file the process writes, so keep the object's scope
    // small.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes up before the old handler comes back, so no write in between can raise the
  // deadly signal.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit old_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(SettingsTest, AFileTooBigToReadStaysInItsPlaceUntilTheNewOneIsWritten) {
  WriteSettings("{}");
  std::filesystem::resize_file(settingsFile_, kMaxSettingsBytes + 1);  // sparse: costs no disk
  {
    // The new document takes 30 bytes with its indentation, so a limit of 8 cuts the write short.
    // The big file had to be made before this, as growing it would fail under the limit too.
    FileSizeLimit limit(8);
    EXPECT_FALSE(UpdateSettings([](json& document) { document["startedBefore"] = true; }));
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(settingsFile_));
  EXPECT_EQ(std::filesystem::file_size(settingsFile_), kMaxSettingsBytes + 1);
  EXPECT_TRUE(KeptUnreadable(dataFolder_).empty()) << "nothing replaced, nothing to keep";

  // Once the new file can be written, the old one is kept beside it.
  ASSERT_TRUE(UpdateSettings([](json& document) { document["startedBefore"] = true; }));
  // Nothing of the oversized file is taken over: the new document holds the change alone.
  EXPECT_EQ(LoadSettings(), (json{{"startedBefore", true}}));
  const auto kept = KeptUnreadable(dataFolder_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(kept[0]), kMaxSettingsBytes + 1);
}

TEST_F(SettingsTest, AFileThatCannotBeKeptIsNotReplaced) {
  // Through a link to another file system no second link can be made, and the copy is cut
  // short by the size limit that still lets the small new file through.
  const std::filesystem::path shared = "/dev/shm";
  if (!std::filesystem::is_directory(shared) || ::access(shared.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm for a second file system";
  }
  // The process id keeps test runs at the same time from sharing a file.
  const auto target = shared / ("quor-settings-test-" + std::to_string(::getpid()) + ".json");
  const std::string damaged = "{\"userId\": \"u\", \"padding\": \"" + std::string(8192, 'p') + "\", \"x\": tru";
  test::WriteFile(target, damaged);
  std::filesystem::create_directories(dataFolder_);
  std::filesystem::create_symlink(target, settingsFile_);
  {
    FileSizeLimit limit(4096);
    // The change replaces the whole document instead of adding to it: the padding was read from
    // the damaged file, and its 8192 bytes would push the new file over the limit of 4096 as well.
    EXPECT_FALSE(UpdateSettings([](json& document) { document = json{{"startedBefore", true}}; }));
  }
  EXPECT_EQ(test::ReadFile(target), damaged);
  EXPECT_TRUE(std::filesystem::is_symlink(settingsFile_));
  EXPECT_TRUE(KeptUnreadable(dataFolder_).empty());
  // The target lies in /dev/shm and not in the test's own folder, so it is removed by hand. The
  // checks since the block began are EXPECTs, so a failed one does not skip this.
  std::filesystem::remove(target);
  TakeCrashEvents();
}

TEST_F(SettingsTest, DocumentsThatAreNoObjectAreKeptBesideTheNewFile) {
  // These texts parse without error, so no event is reported, yet none can take a member. The file
  // is replaced and its text set aside, as for a damaged one.
  for (const char* text : {"[1, 2]", "\"text\"", "null", "42"}) {
    SCOPED_TRACE(text);
    // Starting with no folder keeps the count of files set aside at one in each round.
    std::filesystem::remove_all(dataFolder_);
    WriteSettings(text);
    ASSERT_TRUE(UpdateSettings([](json& document) { document["displayMode"] = "span"; }));
    EXPECT_EQ(LoadSettings(), (json{{"displayMode", "span"}}));
    const auto kept = KeptUnreadable(dataFolder_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::ReadFile(kept[0]), text);
  }
  EXPECT_TRUE(TakeCrashEvents().empty());
}

TEST_F(SettingsTest, AFifoInTheFilesPlaceIsKeptAsideNotWaitedOn) {
  std::filesystem::create_directories(dataFolder_);
  ASSERT_EQ(::mkfifo(settingsFile_.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. A plain open would hang the test at this call.
  EXPECT_TRUE(LoadSettings().is_null());
  ASSERT_TRUE(UpdateSettings([](json& document) { document["displayMode"] = "span"; }));
  EXPECT_EQ(LoadSettings(), (json{{"displayMode", "span"}}));
  const auto kept = KeptUnreadable(dataFolder_);
  ASSERT_EQ(kept.size(), 1u);
  // It is still a FIFO, so the entry itself was put aside and not a copy of what could be read
  // from it.
  EXPECT_TRUE(std::filesystem::is_fifo(kept[0]));
}

TEST_F(SettingsTest, ALinkedFileIsWrittenWhereTheLinkPointsAndTheLinkStays) {
  // As dotfile managers keep it: a relative link into a folder of their own.
  const auto dotfiles = root_.path() / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  test::WriteFile(dotfiles / "quor.json", R"({"runnerPath": "/r"})");
  ::chmod((dotfiles / "quor.json").c_str(), 0640);
  std::filesystem::create_directories(dataFolder_);
  // A relative link is resolved from the folder that holds it, not from the working directory. The
  // data folder is two levels below the root, hence the two steps up.
  const std::filesystem::path link = "../../dotfiles/quor.json";
  std::filesystem::create_symlink(link, settingsFile_);

  ASSERT_TRUE(SetWallpaperConfig("/w", json{{"a", 1}}));
  EXPECT_EQ(std::filesystem::read_symlink(settingsFile_), link);
  // Reads the target directly, so a save that wrote somewhere else could not pass.
  EXPECT_EQ(ParseSettingsText(test::ReadFile(dotfiles / "quor.json")).value,
            (json{{"runnerPath", "/r"}, {"configs", {{"/w", {{"a", 1}}}}}}));
  // A file that is replaced by a new one takes on the new one's mode, so the save has to carry
  // 0640 over.
  EXPECT_EQ(std::filesystem::status(dotfiles / "quor.json").permissions(),
            static_cast<std::filesystem::perms>(0640));
  EXPECT_EQ(GetRunnerPathSetting(), "/r");

  // A link whose target is not there yet makes it.
  std::filesystem::remove(dotfiles / "quor.json");
  ASSERT_TRUE(UpdateSettings([](json& document) { document["displayMode"] = "span"; }));
  EXPECT_TRUE(std::filesystem::is_symlink(settingsFile_));
  EXPECT_EQ(GetDisplayModeSetting(), "span");

  // Temporary files of a save cut short beside the target are swept too.
  test::WriteFile(dotfiles / ".quor.json.Ab12Cd", "x");
  // The sweep has to follow the link as well: the leftover lies in the target's folder and is
  // named after the target, .quor.json. and six characters, not after settings.json.
  RemoveStaleSettingsFiles();
  EXPECT_FALSE(std::filesystem::exists(dotfiles / ".quor.json.Ab12Cd"));
}

}  // namespace
}  // namespace quor
