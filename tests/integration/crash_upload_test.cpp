// Reports stored by earlier runs go to the service the DSN names, over real HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/crash_reporter.h"
#include "platform/https_client.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace quor {
namespace {

using nlohmann::json;

// Four reports lie in the folder before the reporter starts, and the server picks its answer from
// the text of each. What is left on disk afterwards shows how each answer was taken.
TEST(CrashUploadTest, EarlierReportsAreSentAndRemovedOnceAcceptedOrRefusedForGood) {
  test::TempDir folder;
  const auto pki = test::TestPki::Create(folder.path());
  test::HttpsTestServer server(pki, [](const test::RecordedRequest& request) {
    test::TestResponse response;
    const auto has = [&](const char* text) { return request.body.find(text) != std::string::npos; };
    // 400 stands for a lasting refusal and 503 for a passing one; other reports are accepted.
    response.status = has("reject me") ? 400 : has("busy") ? 503 : 200;
    return response;
  });
  // The server's certificate comes from the test's own authority, which the client must be told of
  // or the TLS handshake would fail. Declared before the reporter, the client also outlives it.
  auto https = platform::CreateHttpsClient({.userAgent = "test", .extraCaFile = pki.caFile});

  const auto database = folder.path() / ".crashes";
  std::filesystem::create_directories(database);
  // The checks below rely on the reports being sent in name order, a to d.
  test::WriteFile(database / "a.json", R"({"event_id":"a","message":{"formatted":"accept me"}})");
  test::WriteFile(database / "b.json", R"({"event_id":"b","message":{"formatted":"reject me"}})");
  test::WriteFile(database / "c.json", R"({"event_id":"c","message":{"formatted":"busy"}})");
  test::WriteFile(database / "d.json", R"({"event_id":"d","message":{"formatted":"next time"}})");
  test::WriteFile(database / "c.json.tmp", "half written");

  CrashReporter reporter;
  // The part before the @ returns as sentry_key in the header, and the trailing 42 becomes the
  // project in /api/42/store/.
  reporter.Initialize({.dsn = "https://0123abcd@127.0.0.1:" + std::to_string(server.port()) + "/42",
                       .databasePath = database,
                       .release = "rel",
                       .https = https.get()},
                      FatalHandler::Skip);
  reporter.CaptureException("this run's report waits for the next start");
  // Uploads run apart from this thread, so the requests and files are settled only after this
  // wait.
  reporter.WaitForUploads();

  const auto requests = server.Requests();
  // a gets 200, b gets 400 and c gets 503, after which d is not tried.
  ASSERT_EQ(requests.size(), 3u) << "a busy service ends the round";
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/42/store/");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_THAT(request.headers.at("x-sentry-auth"),
                ::testing::AllOf(::testing::StartsWith("Sentry sentry_version=7"),
                                 ::testing::HasSubstr("sentry_key=0123abcd")));
  }
  EXPECT_EQ(json::parse(requests[0].body)["event_id"], "a");
  EXPECT_FALSE(std::filesystem::exists(database / "a.json"));
  EXPECT_FALSE(std::filesystem::exists(database / "b.json")) << "a report refused for good is dropped";
  EXPECT_TRUE(std::filesystem::exists(database / "c.json")) << "kept while the service is busy";
  EXPECT_TRUE(std::filesystem::exists(database / "d.json"));
  // The name does not end in .json, so the half-written file is neither sent nor removed, nor
  // counted below.
  EXPECT_TRUE(std::filesystem::exists(database / "c.json.tmp"));
  EXPECT_EQ(test::ReadEvents(database).size(), 3u) << "c, d and this run's report";
}

}  // namespace
}  // namespace quor
