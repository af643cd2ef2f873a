/*
 * Checks what CrashReporter writes to its folder for messages, exceptions and fatal signals, how
 * it bounds that folder, and how CrashReportDsn takes a DSN apart. The tests start a reporter on a
 * temporary folder, with an empty DSN and no https object, and read the events back from disk.
 * Captures count between Initialize and Close, while extras set before Initialize are kept for
 * later events. Fatal signals end the process, so those tests crash a child and let the parent
 * read the folder it left behind.
 */
#include "crash/crash_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "common/thread.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace quor {
namespace {

using nlohmann::json;
using ::testing::SizeIs;

class CrashReporterTest : public ::testing::Test {
 protected:
  // Called by the tests and not by SetUp, because some of them have to use the reporter or fill
  // its folder before Initialize.
  void Start() {
    reporter_.Initialize({.dsn = {}, .databasePath = database_, .release = "rel@1", .https = nullptr},
                         FatalHandler::Skip);
  }
  std::vector<json> Events() const { return test::ReadEvents(database_); }

  test::TempDir folder_;
  // Built from folder_, which must therefore be declared first. That order also destroys reporter_
  // before the folder it writes to.
  std::filesystem::path database_ = folder_.path() / ".crashes";
  CrashReporter reporter_;
};

TEST_F(CrashReporterTest, MessageEventCarriesItsFieldsAndTheLatestExtras) {
  // This capture must leave no trace, while the extras set next, also before Start, must show up
  // in the event below.
  reporter_.CaptureMessageEvent(CrashLevel::Error, "json", "before start", nullptr);
  reporter_.SetExtra("app_state", "Initializing");
  reporter_.SetExtra("wallpaper", "Not set");
  Start();
  reporter_.SetExtra("app_state", "Running");
  reporter_.SetExtra("hwnd_", false);

  reporter_.CaptureMessageEvent(CrashLevel::Error, "json", "Error parsing JSON file",
                                json{{"type", "nlohmann::json::parse_error"}, {"value", "bad"}});

  const auto events = Events();
  ASSERT_THAT(events, SizeIs(1)) << "nothing is recorded before Initialize";
  const json& event = events[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "json");
  EXPECT_EQ(event["message"]["formatted"], "Error parsing JSON file");
  EXPECT_EQ(event["exception"], (json{{"type", "nlohmann::json::parse_error"}, {"value", "bad"}}));
  EXPECT_EQ(event["release"], "rel@1");
  // A later value replaces the earlier one for the same key, so "Initializing" is gone, and false
  // stays a JSON boolean.
  EXPECT_EQ(event["extra"],
            (json{{"app_state", "Running"}, {"wallpaper", "Not set"}, {"hwnd_", false}}));
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
}

TEST_F(CrashReporterTest, ExceptionEventRecordsTheCallersStackAndNothingAfterClose) {
  Start();
  reporter_.CaptureException("IWbemLocator failed");
  reporter_.Close();
  reporter_.CaptureException("after close");
  reporter_.SetExtra("app_state", "Stopping");

  const auto events = Events();
  ASSERT_THAT(events, SizeIs(1));
  // A captured exception sits in a "values" list, unlike the message event above, which holds the
  // exception object just as it was passed in.
  const json& exception = events[0]["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "Exception");
  EXPECT_EQ(exception["value"], "IWbemLocator failed");
  const json& frames = exception["stacktrace"]["frames"];
  // A lower limit and not an exact count, as the depth of the stack varies with the build and the
  // test runner.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_THAT(frames[0]["instruction_addr"].get<std::string>(), ::testing::StartsWith("0x"));
  EXPECT_FALSE(events[0]["debug_meta"]["images"].empty());
}

// A real fatal signal in a child process leaves one event with the extras and a stack.
void CrashWith(const std::filesystem::path& database, int signal) {
  CrashReporter reporter;
  // One extra is set before Initialize and one after, and the event has to contain both.
  reporter.SetExtra("app_state", "Running");
  reporter.Initialize({.dsn = {}, .databasePath = database, .release = "rel@1", .https = nullptr});
  // The quotes and the backslash need escaping in the JSON file; the parent compares the text
  // after parsing it.
  reporter.SetExtra("wallpaper", "-wallpaper -game \"a b\\c.win\"");
  if (signal == SIGSEGV) {
    // volatile keeps the compiler from dropping the write through the null pointer, which raises
    // SIGSEGV. Any other signal value ends in abort() below.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  std::abort();
}

// Recursion far deeper than any stack: only a spare signal stack lets the handler run.
volatile int recursionLimit = 1 << 30;
// Each call holds at least 512 bytes, so 2^30 calls would need 512 GiB of stack. The volatile
// array keeps that space in use, and the addition after the inner call stops the compiler from
// turning the recursion into a loop.
int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == recursionLimit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void OverflowOnAWorkerThread(const std::filesystem::path& database) {
  CrashReporter reporter;
  reporter.Initialize({.dsn = {}, .databasePath = database, .release = "rel@1", .https = nullptr});
  // The overflow happens on the new thread while the main thread waits in join(); the signal then
  // ends the whole child process.
  StartThread([] { Recurse(0); }).join();
}

TEST_F(CrashReporterTest, StackOverflowOnAThreadOfOursIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(OverflowOnAWorkerThread(database_), ::testing::KilledBySignal(SIGSEGV), "");
  const auto events = Events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0]["exception"]["values"][0]["type"], "SIGSEGV");
}

TEST_F(CrashReporterTest, RepeatsFoldIntoOneReportAndTheFolderStaysBounded) {
  Start();
  for (int i = 0; i < 100; ++i) reporter_.CaptureException("IWbemServices::ExecQuery failed");
  for (int i = 0; i < 5; ++i) {
    reporter_.CaptureMessageEvent(CrashLevel::Error, "json", "Error parsing JSON file", json{{"value", "x"}});
  }
  auto events = Events();
  ASSERT_THAT(events, SizeIs(2));
  std::map<std::string, json> counts;
  for (const auto& event : events) counts[event.contains("logger") ? "message" : "exception"] = event["extra"];
  // The count on disk can lag behind the real one: of 100 repeats the last rewrite is at 64, and
  // of 5 it is at 4.
  EXPECT_EQ(counts["exception"]["repeat_count"], 64) << "rewritten at powers of two";
  EXPECT_EQ(counts["message"]["repeat_count"], 4);

  // Distinct events: the newest are kept, within both bounds.
  for (int i = 0; i < 200; ++i) reporter_.CaptureException("failure " + std::to_string(i));
  events = Events();
  EXPECT_EQ(events.size(), CrashReporter::kMaxStoredReports);
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(database_)) bytes += entry.file_size();
  EXPECT_LE(bytes, CrashReporter::kMaxStoredReportBytes);
  // Searches all events, so the test doesn't rely on the order in which they are read back.
  const bool newestKept = std::any_of(events.begin(), events.end(), [](const json& event) {
    return event["exception"]["values"][0]["value"] == "failure 199";
  });
  EXPECT_TRUE(newestKept);
}

TEST_F(CrashReporterTest, AFolderOverTheBoundFromEarlierRunsIsPrunedAtStart) {
  std::filesystem::create_directories(database_);
  // 80 has to stay above kMaxStoredReports, or there would be nothing to prune. No capture
  // follows, so Initialize alone must do it.
  for (int i = 0; i < 80; ++i) {
    test::WriteFile(database_ / (std::to_string(i) + ".json"), R"({"event_id":"x"})");
  }
  Start();
  EXPECT_THAT(Events(), SizeIs(CrashReporter::kMaxStoredReports));
}

class FatalSignalTest : public CrashReporterTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatalSignalTest, IsRecordedWithExtrasAndStack) {
  // "fast": the child is a fork, so it writes into this fixture's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const int signal = GetParam();
  // The child has to die from the same signal, so the handler may record the crash but must not
  // swallow it or exit normally.
  EXPECT_EXIT(CrashWith(database_, signal), ::testing::KilledBySignal(signal), "");

  const auto events = Events();
  ASSERT_THAT(events, SizeIs(1));
  const json& event = events[0];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "rel@1");
  EXPECT_EQ(event["extra"]["app_state"], "Running");
  EXPECT_EQ(event["extra"]["wallpaper"], "-wallpaper -game \"a b\\c.win\"");
  EXPECT_TRUE(event["timestamp"].is_number());
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], signal == SIGSEGV ? "SIGSEGV" : "SIGABRT");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], signal);
  EXPECT_GE(exception["stacktrace"]["frames"].size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest, ::testing::Values(SIGSEGV, SIGABRT),
                         [](const auto& info) {
                           // The suffix becomes part of the test's name, where GoogleTest allows
                           // just letters, digits and underscores.
                           return std::string(info.param == SIGSEGV ? "Segv" : "Abort");
                         });

// One DSN and its expected parts; host, port and project matter only if valid is true.
struct DsnCase {
  const char* text;
  bool valid;
  const char* host;
  std::uint16_t port;
  const char* project;
};

TEST(CrashReportDsnTest, ParsesOnlyPlainHttpsDsns) {
  // A missing port means 443, and a slash after the project is dropped, so "/42/" gives "42".
  // Refused are plain http, a missing key or project, a query, a space in the key, and port 99999,
  // which exceeds 65535.
  const DsnCase cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/4507", true,
       "o1.ingest.example.com", 443, "4507"},
      {"https://abc@127.0.0.1:8443/42/", true, "127.0.0.1", 8443, "42"},
      {"http://abc@example.com/1", false, "", 0, ""},
      {"https://example.com/1", false, "", 0, ""},
      {"https://abc@example.com/", false, "", 0, ""},
      {"https://abc@example.com/1?x", false, "", 0, ""},
      {"https://ab c@example.com/1", false, "", 0, ""},
      {"https://abc@example.com:99999/1", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto dsn = CrashReportDsn::Parse(c.text);
    // Stops on a mismatch, so past the next line dsn is known to hold a value.
    ASSERT_EQ(dsn.has_value(), c.valid) << c.text;
    if (!dsn) continue;
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->projectId, c.project);
  }
}

}  // namespace
}  // namespace quor
