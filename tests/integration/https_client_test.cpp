#include "platform/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

class CollectingSink : public HttpsGetSink {
 public:
  void OnResponse(int status, std::optional<std::uint64_t> length) override {
    ++responses;
    // The parameter hides the member of the same name, hence the explicit this.
    this->status = status;
    contentLength = length;
  }
  // The piece is kept before the limit is tested, so body includes the refused bytes. A limit of 0
  // turns refusal off, as it does for aborting.
  bool OnData(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    return refuseAfter == 0 || body.size() < refuseAfter;
  }
  bool ShouldAbort() override { return abortAfter != 0 && body.size() >= abortAfter; }

  int responses = 0;
  int status = 0;
  std::optional<std::uint64_t> contentLength;
  std::string body;
  std::size_t abortAfter = 0;
  std::size_t refuseAfter = 0;
};

// Declaration order matters: the certificates need the folder, and the server's handler reads
// response_, which must therefore be built before the server and outlive it.
class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClientTest()
      : pki_(test::TestPki::Create(folder_.path())),
        server_(pki_, [this](const test::RecordedRequest&) { return response_; }),
        client_(CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = pki_.caFile})),
        endpoint_{"127.0.0.1", server_.port()} {}

  test::TempDir folder_;
  test::TestPki pki_;
  test::TestResponse response_;
  test::HttpsTestServer server_;
  std::unique_ptr<HttpsClient> client_;
  HttpsEndpoint endpoint_;
};

TEST_F(HttpsClientTest, PostSendsHeadersAndBodyAndReturnsTheStatus) {
  response_.status = 204;
  const HttpHeader headers[] = {{"Content-Type", "application/json"}, {"X-Key", "k"}};
  const auto result = client_->Post(endpoint_, "/v2/events?x=1", headers, R"({"a":1})");
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.status, 204);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v2/events?x=1");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].headers.at("x-key"), "k");
  // Expect: 100-continue would hold the body back until the server gave an interim answer.
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
}

TEST_F(HttpsClientTest, GetStreamsTheBodyWithItsLength) {
  response_.body = std::string(300 * 1024, 'r');
  // Without the header the length must arrive as nullopt, not as 0. Each round has a new sink, so
  // one response is counted per transfer.
  for (bool sendLength : {true, false}) {
    response_.sendContentLength = sendLength;
    CollectingSink sink;
    const auto result = client_->Get(endpoint_, "/runner/lw-runner", sink);
    EXPECT_EQ(result.outcome, HttpsGetOutcome::Completed);
    EXPECT_EQ(sink.responses, 1);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.body, response_.body);
    EXPECT_EQ(sink.contentLength,
              sendLength ? std::optional<std::uint64_t>(response_.body.size()) : std::nullopt);
  }
}

TEST_F(HttpsClientTest, EmptyBodyStillAnnouncesTheResponse) {
  response_.status = 404;
  CollectingSink sink;
  // Completed describes the transfer, not the status: a 404 still counts.
  EXPECT_EQ(client_->Get(endpoint_, "/missing", sink).outcome, HttpsGetOutcome::Completed);
  EXPECT_EQ(sink.responses, 1);
  EXPECT_EQ(sink.status, 404);
  EXPECT_EQ(sink.contentLength, std::optional<std::uint64_t>(0));
}

TEST_F(HttpsClientTest, AbortEndsASlowTransferWithinAPieceAndRefusalFails) {
  response_.body = std::string(64 * 1024, 'x');
  response_.chunkSize = 4096;
  // 64 KiB in 4096-byte pieces makes 16 pieces, about 1.6 s in full. Aborting at 8192 bytes, two
  // pieces in, has to finish below the 1.5 s limit.
  response_.chunkDelay = 100ms;
  CollectingSink sink;
  sink.abortAfter = 8192;
  const auto started = std::chrono::steady_clock::now();
  const auto aborted = client_->Get(endpoint_, "/slow", sink);
  EXPECT_EQ(aborted.outcome, HttpsGetOutcome::Aborted);
  EXPECT_FALSE(aborted.error);
  EXPECT_LT(sink.body.size(), response_.body.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  CollectingSink refusing;
  refusing.refuseAfter = 4096;
  const auto refused = client_->Get(endpoint_, "/slow", refusing);
  EXPECT_EQ(refused.outcome, HttpsGetOutcome::Failed);
  // A refusal by the sink is Failed with no error set.
  EXPECT_FALSE(refused.error);
}

TEST_F(HttpsClientTest, StopTokenEndsAWaitingPost) {
  response_.body = std::string(64 * 1024, 'x');
  response_.chunkSize = 1024;
  response_.chunkDelay = 200ms;
  std::stop_source stop;
  // Stopped once the server has the request and has sent its status (the handshake alone may
  // take longer than a body piece on a slow or sanitized build), long before the body ends.
  std::jthread stopper([&] {
    // The deadline lets this thread end even if no request arrives; otherwise the jthread's join
    // at scope exit would hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  // The status arrives first, so the post is answered even though the body is cut short.
  const auto started = std::chrono::steady_clock::now();
  const auto result = client_->Post(endpoint_, "/slow", {}, "", stop.get_token());
  EXPECT_EQ(result.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the 13 s body was waited for";
}

TEST_F(HttpsClientTest, AddressPartsThatWouldChangeTheUrlAreRefused) {
  const HttpHeader injected[] = {{"X-Key", "k\r\nX-Evil: 1"}};
  // Pasted into a URL, the first host would push the port into the query, and the second would
  // turn "user" into credentials.
  const HttpsEndpoint badHosts[] = {{"127.0.0.1/evil?", endpoint_.port},
                                    {"user@127.0.0.1", endpoint_.port},
                                    {"", endpoint_.port}};
  for (const auto& host : badHosts) {
    const auto result = client_->Post(host, "/", {}, "");
    ASSERT_TRUE(result.error) << host.host;
    EXPECT_EQ(result.error->stage, HttpsStage::Connect);
  }
  for (const char* path : {"no-slash", "/a b", "/a\r\nX: y"}) {
    EXPECT_TRUE(client_->Post(endpoint_, path, {}, "").error) << path;
  }
  EXPECT_TRUE(client_->Post(endpoint_, "/", injected, "").error);
  // Nothing reached the server, so the refusals came before any request was sent.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace quor::platform
