/*
 * Checks how events become JSON envelopes and how they travel as HTTPS posts. The first two tests
 * call the time formatter and BuildEnvelope with fixed time points, so nothing is sent. The
 * fixture-based tests let a reporter post to a local HTTPS server, then read the recorded requests
 * on one side and the captured debug log on the other. Initialize comes before any event, because
 * it supplies the host and the user id.
 */
#include "stats/stats_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/debug_log.h"
#include "platform/https_client.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace quor {
namespace {

using nlohmann::json;
using namespace std::chrono;

TEST(StatsTimeTest, IsUtcWithThreeMillisecondDigits) {
  const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} +
           milliseconds{ms};
  };
  // Milliseconds are padded to three digits, so 12 becomes "012".
  EXPECT_EQ(FormatClientTime(at(2024, 3, 5, 7, 8, 9, 12)), "2024-03-05T07:08:09.012Z");
  EXPECT_EQ(FormatClientTime(at(2026, 12, 31, 23, 59, 59, 999)), "2026-12-31T23:59:59.999Z");
  // The 999 microseconds are cut off, not rounded up: the result ends in .000, not .001.
  EXPECT_EQ(FormatClientTime(at(2025, 1, 1, 0, 0, 0, 0) + microseconds{999}),
            "2025-01-01T00:00:00.000Z");
}

TEST(StatsEnvelopeTest, AddsTheUserOnlyWhenAbsent) {
  // A null client is enough here, since BuildEnvelope is called directly and no event is sent.
  StatsReporter stats(nullptr);
  stats.Initialize("https://stats.example.com", "user-1");
  const auto now = sys_days{year{2024} / 3 / 5} + hours{7};

  const json started = stats.BuildEnvelope("started", json::object(), now);
  EXPECT_EQ(started["data"], (json{{"user", {{"id", "user-1"}}}}));
  EXPECT_EQ(started["schema"], (json{{"version", "0.0.4"}}));
  EXPECT_EQ(started["event"], (json{{"name", "started"}, {"time-client", "2024-03-05T07:00:00.000Z"}}));
  EXPECT_EQ(started["client"], (json{{"name", "quor-wallpaper"},
                                     {"version-name", "v0.0.32"},
                                     {"platform", "linux"},
                                     {"environment", "prod"}}));

  // A "user" member given by the caller stays as it is, even as a plain string; "user-1" is
  // neither merged in nor put in its place.
  const json own = stats.BuildEnvelope("x", json{{"user", "someone else"}}, now);
  EXPECT_EQ(own["data"], (json{{"user", "someone else"}}));
}

// Members are built in declaration order, and each needs earlier ones: pki_ writes into folder_,
// server_ and https_ use pki_, and stats_ takes the client pointer and the server's port. Moving a
// declaration can hand an unbuilt member to another.
class StatsServerTest : public ::testing::Test {
 protected:
  StatsServerTest()
      : pki_(test::TestPki::Create(folder_.path())),
        server_(pki_,
                [this](const test::RecordedRequest&) {
                  // status_ is read anew for each request, so a test can change the answer while
                  // the server runs. It is atomic and declared before server_, so it outlives the
                  // handler that reads it.
                  test::TestResponse response;
                  response.status = status_;
                  response.body = "ignored";
                  return response;
                }),
        https_(platform::CreateHttpsClient({.userAgent = "Quor Live Wallpaper",
                                            .extraCaFile = pki_.caFile})),
        stats_(https_.get(), "0.0.4", server_.port()) {}

  test::TempDir folder_;
  test::TestPki pki_;
  std::atomic<int> status_{200};
  test::HttpsTestServer server_;
  std::unique_ptr<platform::HttpsClient> https_;
  StatsReporter stats_;
  DebugLogCapture log_;
};

TEST_F(StatsServerTest, EventsArePostedAsCompactSortedJson) {
  stats_.Initialize("https://127.0.0.1", "u-1");
  stats_.SendEvent("started", json::object());
  stats_.DisplayModeChanged("span");
  stats_.WallpaperSet("pkg-7", "Forêt");

  // No wait comes before this, so each event must have reached the server by the time its call
  // returns.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v2/events");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Quor Live Wallpaper");

  const std::string& body = requests[0].body;
  // MatchesRegex must match the whole body, so a space or a different key order fails.
  // nlohmann::json sorts object keys, which gives client, data, event, schema. Only the digits of
  // the time are left open.
  EXPECT_THAT(body, ::testing::MatchesRegex(
                        R"(\{"client":\{"environment":"prod","name":"quor-wallpaper","platform":"linux","version-name":"v0\.0\.32"\},)"
                        R"("data":\{"user":\{"id":"u-1"\}\},)"
                        R"("event":\{"name":"started","time-client":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z"\},)"
                        R"("schema":\{"version":"0\.0\.4"\}\})"));
  // The single-braced {"mode", "span"} is a two-element array to nlohmann::json, while the double
  // braces around "id" make an object.
  EXPECT_EQ(json::parse(requests[1].body)["data"],
            (json{{"display", {"mode", "span"}}, {"user", {{"id", "u-1"}}}}));
  EXPECT_EQ(json::parse(requests[2].body)["data"],
            (json{{"wallpaper", {{"id", "pkg-7"}, {"title", "Forêt"}}}, {"user", {{"id", "u-1"}}}}));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(StatsServerTest, AnyStatusButOkIsLogged) {
  stats_.Initialize("https://127.0.0.1", "u-1");
  // 204 is a success in HTTP terms, yet it is logged like 500; only 200 stays quiet.
  for (int status : {200, 204, 500}) {
    log_.Clear();
    status_ = status;
    stats_.LinkClicked();
    if (status == 200) {
      EXPECT_TRUE(log_.Lines().empty());
    } else {
      EXPECT_THAT(log_.Lines(), ::testing::ElementsAre("Error sending stats, status code " +
                                                       std::to_string(status) + "\n"));
    }
  }
}

TEST_F(StatsServerTest, InsecureOrShortBaseUrlIsReportedOnceAndNothingIsSent) {
  for (const char* url : {"http://127.0.0.1", "https:/", ""}) {
    log_.Clear();
    // A new reporter for each URL keeps one host's state from reaching the next round.
    StatsReporter stats(https_.get(), "0.0.4", server_.port());
    stats.Initialize(url, "u-1");
    stats.SendEvent("started", json::object());
    stats.WallpaperCleared("id", "title");
    // ElementsAre allows exactly one line, so the two events after Initialize must add none of
    // their own.
    EXPECT_THAT(log_.Lines(),
                ::testing::ElementsAre(std::string("Stats host is not secure, ") + url + "\n"));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(StatsServerTest, UnreachableOrUntrustedServiceIsLoggedWithTheFailingStep) {
  // Nobody listens on the port of a server that is gone.
  std::uint16_t closedPort;
  {
    // The inner scope destroys this server before its port is used; the port has to be read while
    // the server still exists.
    test::HttpsTestServer gone(pki_, [](const test::RecordedRequest&) { return test::TestResponse{}; });
    closedPort = gone.port();
  }
  StatsReporter unreachable(https_.get(), "0.0.4", closedPort);
  unreachable.Initialize("https://127.0.0.1", "u-1");
  unreachable.LinkClicked();
  EXPECT_THAT(log_.Lines(), ::testing::ElementsAre("Error 7 in WinHttpSendRequest\n"));

  // Without the test's CA the server's certificate is not trusted.
  log_.Clear();
  // Declared before the reporter that holds its raw pointer, so the client is destroyed after it.
  auto strict = platform::CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = {}});
  StatsReporter untrusted(strict.get(), "0.0.4", server_.port());
  untrusted.Initialize("https://127.0.0.1", "u-1");
  untrusted.LinkClicked();
  EXPECT_THAT(log_.Lines(), ::testing::ElementsAre("Error 60 in WinHttpSendRequest\n"));
  // The untrusted connection is given up before any request is recorded, although this server is
  // running.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace quor
