// The WinHTTP client against tests/windows/https_test_server.py, which the test script
// starts on the build machine beside Wine: QUOR_TEST_HTTPS_PORT and QUOR_TEST_HTTPS_CA
// name its port and its CA file. Without them the live cases are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/https_client.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

// Sends requests with the HTTPS client to a local test server and records in a sink what comes
// back; the sink can also end a transfer itself. The fixture takes port and CA from the
// environment and builds a client that accepts that CA. What a Post really delivered is learned
// from the server: Fetch gets /last and the test searches the answer. The last test needs no
// server, since its malformed input must already fail at the Connect stage.
class CollectingSink : public HttpsGetSink {
 public:
  void OnResponse(int status, std::optional<std::uint64_t> length) override {
    ++responses;
    this->status = status;
    contentLength = length;
  }
  // The piece is appended before the limit is checked, so body can end up longer than refuseAfter.
  // Returning false refuses the rest of the transfer; a limit of 0 accepts everything.
  bool OnData(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    return refuseAfter == 0 || body.size() < refuseAfter;
  }
  // The other way to stop early: it makes Get report Aborted, where a refusal in OnData makes it
  // report Failed. 0 turns it off.
  bool ShouldAbort() override { return abortAfter != 0 && body.size() >= abortAfter; }

  int responses = 0;
  int status = 0;
  std::optional<std::uint64_t> contentLength;
  std::string body;
  std::size_t abortAfter = 0;
  std::size_t refuseAfter = 0;
};

// A path from the build machine, as Wine sees it (its Z: drive is the root).
std::filesystem::path WindowsPath(std::string path) {
  // "/tmp/ca.pem" becomes "Z:/tmp/ca.pem"; a path that does not start with a slash is kept as it
  // is.
  if (path.starts_with('/')) path = "Z:" + path;
  return path;
}

class HttpsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("QUOR_TEST_HTTPS_PORT");
    const char* ca = std::getenv("QUOR_TEST_HTTPS_CA");
    // The skip returns from SetUp at once, so client_ stays null; the test body is then not run.
    if (!port || !ca) GTEST_SKIP() << "no test server: start tests/windows/https_test_server.py and set QUOR_TEST_HTTPS_PORT and QUOR_TEST_HTTPS_CA";
    // By name: Wine's certificate name check does not match IP addresses.
    endpoint_ = {"localhost", static_cast<std::uint16_t>(std::stoi(port))};
    caFile_ = WindowsPath(ca);
    client_ = CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = caFile_});
  }

  // Uses EXPECT because ASSERT needs a function that returns void; after a failed request the
  // caller gets whatever had arrived.
  std::string Fetch(std::string_view path) {
    CollectingSink sink;
    const auto result = client_->Get(endpoint_, path, sink);
    EXPECT_EQ(result.outcome, HttpsGetOutcome::Completed);
    return sink.body;
  }

  HttpsEndpoint endpoint_;
  std::filesystem::path caFile_;
  std::unique_ptr<HttpsClient> client_;
};

TEST_F(HttpsWindowsTest, GetStreamsTheBodyWithStatusAndLength) {
  CollectingSink sink;
  const auto result = client_->Get(endpoint_, "/hello", sink);
  EXPECT_EQ(result.outcome, HttpsGetOutcome::Completed);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(sink.responses, 1);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.contentLength, 11u);
  EXPECT_EQ(sink.body, "hello world");
}

TEST_F(HttpsWindowsTest, BodiesWithoutLengthOrEmptyComplete) {
  CollectingSink noLength;
  EXPECT_EQ(client_->Get(endpoint_, "/nolength", noLength).outcome, HttpsGetOutcome::Completed);
  // An absent length is an empty optional, unlike the /empty case below, where the length is
  // present and 0.
  EXPECT_FALSE(noLength.contentLength);
  EXPECT_EQ(noLength.body.size(), 100000u);

  CollectingSink empty;
  EXPECT_EQ(client_->Get(endpoint_, "/empty", empty).outcome, HttpsGetOutcome::Completed);
  EXPECT_EQ(empty.responses, 1);
  EXPECT_EQ(empty.contentLength, 0u);
  EXPECT_TRUE(empty.body.empty());
}

TEST_F(HttpsWindowsTest, AbortAndRefusalEndATransferEarly) {
  CollectingSink aborted;
  aborted.abortAfter = 64 * 1024;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Get(endpoint_, "/slow", aborted).outcome, HttpsGetOutcome::Aborted);
  // 4u << 20 is 4 MiB, well above the 64 KiB limit, because data may arrive in large pieces before
  // the abort is noticed.
  EXPECT_LT(aborted.body.size(), 4u << 20);

  CollectingSink refusing;
  refusing.refuseAfter = 32 * 1024;
  const auto result = client_->Get(endpoint_, "/slow", refusing);
  EXPECT_EQ(result.outcome, HttpsGetOutcome::Failed);
  EXPECT_FALSE(result.error);  // the sink's own refusal is no failed step
  // start is not reset between the two transfers, so the 20 s cover both.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HttpsWindowsTest, PostSendsHeadersAndBodyAndReturnsTheStatus) {
  const HttpHeader headers[] = {{"Content-Type", "application/json"}};
  const auto created = client_->Post(endpoint_, "/v2/events", headers, R"({"a":1})");
  ASSERT_FALSE(created.error) << HttpsStageName(created.error->stage) << " " << created.error->code;
  EXPECT_EQ(created.status, 200);
  const std::string last = Fetch("/last");
  // The server's answer is JSON that holds the posted body as a string, so the quotes of {"a":1}
  // appear escaped in it.
  EXPECT_NE(last.find(R"("body": "{\"a\":1}")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("content_type": "application/json")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("user_agent": "Quor Live Wallpaper")"), std::string::npos) << last;

  // An HTTP error such as 500 still comes back as the status of the answer.
  EXPECT_EQ(client_->Post(endpoint_, "/v2/events?status=500", headers, "{}").status, 500);
  EXPECT_EQ(client_->Post(endpoint_, "/v2/events?status=204", headers, "{}").status, 204);
}

TEST_F(HttpsWindowsTest, AStopEndsAWaitingPost) {
  std::stop_source stop;
  // Declared after stop, so it is joined before stop is destroyed. The 300 ms give the Post time
  // to reach the server and start waiting.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = client_->Post(endpoint_, "/hang", {}, "{}", stop.get_token());
  ASSERT_TRUE(result.error);
  // The stop comes after about 0.3 s; the rest of the 5 s is room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpsWindowsTest, RedirectsToHttpAreNotFollowed) {
  // Windows hands back the 302 itself; Wine ends the request (ERROR_WINHTTP_REDIRECT_FAILED).
  CollectingSink sink;
  const auto result = client_->Get(endpoint_, "/to-http", sink);
  // Both outcomes are accepted; the check after the branches holds for either one.
  if (result.outcome == HttpsGetOutcome::Completed) {
    EXPECT_EQ(sink.status, 302);
  } else {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, 12156u) << HttpsStageName(result.error->stage);
  }
  EXPECT_EQ(sink.body.find("hello"), std::string::npos);
}

TEST_F(HttpsWindowsTest, ServersOutsideTheTrustedRootsAreRefused) {
  // Without the test's CA the server's certificate chains to nothing we trust.
  auto plain = CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = {}});
  CollectingSink sink;
  const auto result = plain->Get(endpoint_, "/hello", sink);
  EXPECT_EQ(result.outcome, HttpsGetOutcome::Failed);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(sink.responses, 0);
  const HttpHeader headers[] = {{"Content-Type", "application/json"}};
  EXPECT_TRUE(plain->Post(endpoint_, "/v2/events", headers, R"({"leak":1})").error);
  // Asked through the fixture's client, which the server's certificate does satisfy. If the
  // refused Post had been delivered, its body would show up here.
  EXPECT_EQ(Fetch("/last").find("leak"), std::string::npos);

  // A CA file with another certificate (the server's own leaf, beside the CA) is no root
  // of this chain: the request ends before anything is sent.
  auto other = CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = caFile_.parent_path() / "server.pem"});
  EXPECT_EQ(other->Get(endpoint_, "/hello", sink).outcome, HttpsGetOutcome::Failed);
  EXPECT_TRUE(other->Post(endpoint_, "/v2/events", headers, R"({"leak":2})").error);
  EXPECT_EQ(Fetch("/last").find("leak"), std::string::npos);
  // The same sink served both refused clients, so 0 means that neither of them passed on a
  // response.
  EXPECT_EQ(sink.responses, 0);

  // A CA file that holds no certificate trusts nothing either.
  auto unreadable = CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = "Z:/nonexistent/ca.pem"});
  EXPECT_TRUE(unreadable->Get(endpoint_, "/hello", sink).error);
}

TEST(HttpsWindowsInputTest, HostPathAndHeadersThatCouldChangeTheRequestAreRefused) {
  auto client = CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = {}});
  CollectingSink sink;
  // Each row breaks one rule: a path inside the host, a port inside the host, an empty host, a
  // path without its leading slash, a space in the path, and a CR LF that would begin a new header
  // line.
  for (const auto& [host, path] : {std::pair<std::string, std::string>{"evil.example/x", "/"},
                                   {"host:1", "/"},
                                   {"", "/"},
                                   {"127.0.0.1", "no-slash"},
                                   {"127.0.0.1", "/a b"},
                                   {"127.0.0.1", "/a\r\nX: y"}}) {
    const auto result = client->Get({host, 443}, path, sink);
    EXPECT_EQ(result.outcome, HttpsGetOutcome::Failed) << host << path;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->stage, HttpsStage::Connect);
  }
  // Sent as it stands, this value would end its own line and add a second header, X-B.
  const HttpHeader bad[] = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_EQ(client->Post({"127.0.0.1", 443}, "/v2/events", bad, "{}").error->stage, HttpsStage::Connect);
  EXPECT_EQ(sink.responses, 0);
}

}  // namespace
}  // namespace quor::platform
