/*
 * Pins down the command line in three stages: arguments to a parsed command, a parsed command to
 * printed text and exit code, and a parsed command to the JSON request for a running instance. The
 * later tests feed the parser's own result onward, so a parsing fault can show up in them as well.
 * Nothing here starts the program or needs a server.
 */
#include "app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace quor {
namespace {

using ::testing::HasSubstr;

TEST(CommandLineTest, ParsesOurOptionsAndIgnoresEveryOtherArgument) {
  // In the table `file` is filled only for Set; every other kind, Invalid included, expects it
  // empty.
  struct Case {
    std::vector<std::string> arguments;
    CommandKind kind;
    std::string file;
  };
  const std::vector<Case> cases{
      {{}, CommandKind::Run, ""},
      // What session managers, Qt and old autostart entries pass: no effect.
      {{"-session", "1234abcd", "--sm-client-id", "x", "-platform", "offscreen", "--arguments-have-no-effect"},
       CommandKind::Run, ""},
      {{"set", "-set", "--Set", "--next=1"}, CommandKind::Run, ""},
      {{"--help"}, CommandKind::Help, ""},
      {{"--next", "--help"}, CommandKind::Help, ""},
      {{"--set", "--help"}, CommandKind::Set, "--help"},  // the file is what follows, as given
      {{"--set=x", "--help"}, CommandKind::Help, ""},
      {{"--next", "--previous", "--help"}, CommandKind::Help, ""},  // help wins even over a malformed line
      {{"--version"}, CommandKind::Version, ""},
      {{"--quit", "--version"}, CommandKind::Version, ""},
      {{"--set", "pictures/sea.png"}, CommandKind::Set, "pictures/sea.png"},
      {{"--set=/tmp/a b.mp4"}, CommandKind::Set, "/tmp/a b.mp4"},
      {{"-session", "s", "--set", "--clear"}, CommandKind::Set, "--clear"},  // the file is what follows, as given
      {{"--clear"}, CommandKind::Clear, ""},
      {{"--next", "ignored"}, CommandKind::Next, ""},
      {{"--previous"}, CommandKind::Previous, ""},
      {{"--quit"}, CommandKind::Quit, ""},
      {{"--set"}, CommandKind::Invalid, ""},
      {{"--set="}, CommandKind::Invalid, ""},
      {{"--set", ""}, CommandKind::Invalid, ""},
      {{"--next", "--previous"}, CommandKind::Invalid, ""},
      {{"--quit", "--quit"}, CommandKind::Invalid, ""},
      {{"--set", "a.png", "--set", "b.png"}, CommandKind::Invalid, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    // Labels a failure with its arguments, each in brackets so that empty ones and spaces stay
    // visible: "--set" with an empty file reads [--set] [].
    for (const auto& argument : c.arguments) line += "[" + argument + "] ";
    const CommandLine parsed = ParseCommandLine(c.arguments);
    EXPECT_EQ(parsed.kind, c.kind) << line;
    EXPECT_EQ(parsed.file, c.file) << line;
    // Checks both directions: a malformed line must carry an error text, and any other line must
    // not.
    EXPECT_EQ(parsed.error.empty(), c.kind != CommandKind::Invalid) << line;
  }
}

TEST(CommandLineTest, HelpAndVersionArePrintedWithoutAnInstanceAndAMalformedLineIsAUsageError) {
  std::ostringstream out, err;
  // Port 1: nothing may be asked for either.
  EXPECT_EQ(RunCommandLine(ParseCommandLine({"--help"}), out, err, 1), kExitSuccess);
  EXPECT_EQ(out.str(), HelpText());
  for (const char* option : {"--set FILE", "--clear", "--next", "--previous", "--quit", "--help", "--version"}) {
    EXPECT_THAT(out.str(), HasSubstr(option));
  }
  // Emptied between runs, because the stream would otherwise still hold the help text and the
  // checks below would see both.
  out.str("");
  EXPECT_EQ(RunCommandLine(ParseCommandLine({"--version"}), out, err, 1), kExitSuccess);
  EXPECT_THAT(out.str(), ::testing::StartsWith("quor-live-wallpaper 0.0.32\n"));
  EXPECT_TRUE(err.str().empty());

  out.str("");
  // Two commands on one line parse as Invalid, which has to end in the usage exit code, a single
  // line on the error stream and nothing on standard output.
  EXPECT_EQ(RunCommandLine(ParseCommandLine({"--next", "--quit"}), out, err, 1), kExitUsage);
  EXPECT_THAT(err.str(), HasSubstr("quor-live-wallpaper: only one of"));
  const std::string line = err.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line";
  EXPECT_TRUE(out.str().empty());
  EXPECT_EQ(RunCommandLine(ParseCommandLine({"-x"}), out, err, 1), std::nullopt) << "not ours: the program starts";
}

TEST(CommandLineTest, RequestsAreProtocolMessagesWithAbsolutePaths) {
  using nlohmann::json;
  // Both sides are compared as parsed JSON, so key order and spacing in the message do not matter.
  // Commands without a file pass an empty path, and the expected object then has no "value".
  EXPECT_EQ(json::parse(RequestMessage(ParseCommandLine({"--next"}), "")), json({{"type", "next_wallpaper"}}));
  EXPECT_EQ(json::parse(RequestMessage(ParseCommandLine({"--previous"}), "")), json({{"type", "previous_wallpaper"}}));
  EXPECT_EQ(json::parse(RequestMessage(ParseCommandLine({"--clear"}), "")), json({{"type", "clear_wallpaper"}}));
  EXPECT_EQ(json::parse(RequestMessage(ParseCommandLine({"--quit"}), "")), json({{"type", "quit"}}));
  const CommandLine set = ParseCommandLine({"--set", "sub/../sea.png"});
  const std::string file = AbsoluteFile(set);
  // Made absolute, never cleaned up lexically: "sub" may be a link.
  EXPECT_EQ(file, (std::filesystem::current_path() / "sub" / ".." / "sea.png").string());
  EXPECT_EQ(json::parse(RequestMessage(set, file)), json({{"type", "open_wallpaper"}, {"value", file}}));
  // A path that is already absolute comes back unchanged.
  EXPECT_EQ(AbsoluteFile(ParseCommandLine({"--set", "/a/b.png"})), "/a/b.png");
}

}  // namespace
}  // namespace quor
