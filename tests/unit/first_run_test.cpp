/*
 * Checks the step run at program start that detects a first run, and the making and storing of the
 * user id, both against real settings files. The step looks for the "startedBefore" key; if it is
 * absent, the step writes it and calls the autostart callback once, so the next call finds the key
 * and does nothing. Missing, empty or damaged text can count as a first run, but a settings file
 * that exists and cannot be read does not. EnsureUserId likewise returns a usable stored id or
 * makes one and stores it.
 */
#include "app/first_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

#include "settings/settings.h"
#include "settings/user_id.h"
#include "support/settings_fixture.h"

namespace quor {
namespace {

using nlohmann::json;

// The third group starts with the version digit 4. The fourth starts with the variant digit, whose
// top two bits are 1 and 0, which leaves 8, 9, a and b.
const std::regex kUserIdPattern(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(UserIdTest, AlwaysAVersion4LayoutWithEveryVariantDigit) {
  std::set<char> variants;
  std::set<std::string> ids;
  // With 2000 ids, a variant digit missing by chance is practically impossible: about 4 ×
  // 0.75^2000.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = GenerateUserId();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, kUserIdPattern)) << id;
    // Position 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come
    // before it.
    variants.insert(id[19]);
    ids.insert(id);
  }
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(UserIdTest, DigitsAreTheTopBitsOfOneDrawEach) {
  // The standard fixes the output of std::mt19937 for a given seed, so the whole id can be worked
  // out here. One draw too many or too few would change the digits after it.
  std::mt19937 draws(12345);
  std::string expected;
  const char* hex = "0123456789abcdef";
  for (int position = 0; position < 36; ++position) {
    if (position == 8 || position == 13 || position == 18 || position == 23) {
      expected += '-';
    } else if (position == 14) {
      expected += '4';  // fixed, takes no draw
    } else if (position == 19) {
      // The top two bits of a 32-bit draw give 0 to 3, so the digit is one of 8, 9, a and b.
      expected += hex[8 + (draws() >> 30)];
    } else {
      // The top four bits give 0 to 15, one hex digit.
      expected += hex[draws() >> 28];
    }
  }
  EXPECT_EQ(GenerateUserId(12345), expected);
}

class FirstRunTest : public test::SettingsFixture {
 protected:
  // The callback just counts, so a test sees both whether autostart was asked for and how often.
  bool Run() {
    return RunFirstRunStep([this] { ++autostartCalls_; });
  }
  int autostartCalls_ = 0;
};

TEST_F(FirstRunTest, NoFileIsAFirstRunThatMarksTheSettingsAndAsksForAutostart) {
  EXPECT_TRUE(Run());
  EXPECT_EQ(autostartCalls_, 1);
  EXPECT_EQ(LoadSettings(), (json{{"startedBefore", true}, {"version", 1}}));

  EXPECT_FALSE(Run());
  EXPECT_EQ(autostartCalls_, 1);
}

struct FirstRunCase {
  const char* name;
  const char* text;
  bool firstRun;
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const FirstRunCase& value, std::ostream* out) { *out << value.name; }


class FirstRunCases : public FirstRunTest, public ::testing::WithParamInterface<FirstRunCase> {};

// The key's value does not matter: false and null both mean that the program has started before.
TEST_P(FirstRunCases, DependsOnlyOnThePresenceOfStartedBefore) {
  WriteSettings(GetParam().text);
  EXPECT_EQ(Run(), GetParam().firstRun);
  EXPECT_EQ(autostartCalls_, GetParam().firstRun ? 1 : 0);
  const json document = LoadSettings();
  ASSERT_TRUE(document.is_object());
  EXPECT_TRUE(document.contains("startedBefore"));
}

// The two cut texts show that a damaged file is judged by what could be read before the cut. One
// ends inside "sta", so no key was seen and it is a first run; the other breaks off in the value,
// after the key was already read.
INSTANTIATE_TEST_SUITE_P(
    Files, FirstRunCases,
    ::testing::Values(FirstRunCase{"PresentButFalse", R"({"startedBefore": false})", false},
                      FirstRunCase{"PresentAsNull", R"({"startedBefore": null})", false},
                      FirstRunCase{"Absent", R"({"userId": "u"})", true},
                      FirstRunCase{"EmptyFile", "", true},
                      FirstRunCase{"TopLevelArray", "[true]", true},
                      FirstRunCase{"CutBeforeTheKey", R"({"userId": "u", "sta)", true},
                      FirstRunCase{"CutAfterTheKey", R"({"startedBefore": tr)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirstRunTest, SettingsThatAreThereButCannotBeReadMakeNoFirstRun) {
  std::filesystem::create_directories(dataFolder_);
  // Reading a process's own memory at address 0 fails with EIO, like a failing disk.
  std::filesystem::create_symlink("/proc/self/mem", settingsFile_);
  // Treating a read error as a first run would write fresh settings over ones that may still be
  // intact.
  EXPECT_FALSE(Run());
  EXPECT_EQ(autostartCalls_, 0);
  // The link is still in place, so the step did not put a new file where the unreadable one was.
  EXPECT_EQ(std::filesystem::read_symlink(settingsFile_), "/proc/self/mem");

  std::filesystem::remove(settingsFile_);
  std::filesystem::create_directory(settingsFile_);
  EXPECT_FALSE(Run());
  EXPECT_EQ(autostartCalls_, 0);
}

TEST_F(FirstRunTest, FirstRunKeepsWhatTheFileAlreadyHeld) {
  WriteSettings(R"({"userId": "kept", "configs": {"/w": {"a": 1}}})");
  EXPECT_TRUE(Run());
  EXPECT_EQ(LoadSettings(), (json{{"startedBefore", true},
                                  {"version", 1},
                                  {"userId", "kept"},
                                  {"configs", {{"/w", {{"a", 1}}}}}}));
}

TEST_F(FirstRunTest, UserIdIsKeptWhenPresentAndMadeWhenMissingEmptyOrNotText) {
  WriteSettings(R"({"userId": "existing-id"})");
  EXPECT_EQ(EnsureUserId(), "existing-id");

  // An empty file, a missing key, an empty text and a number each lead to a new id. It has to be
  // in the file by the time the call returns, or the second call would make another.
  for (const char* text : {"", R"({"other": 1})", R"({"userId": ""})", R"({"userId": 7})"}) {
    WriteSettings(text);
    const std::string id = EnsureUserId();
    EXPECT_TRUE(std::regex_match(id, kUserIdPattern)) << text;
    EXPECT_EQ(LoadSettings()["userId"], id) << text;
    EXPECT_EQ(EnsureUserId(), id) << "stable once stored";
  }
}

}  // namespace
}  // namespace quor
