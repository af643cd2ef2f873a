#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::platform {

struct HttpsEndpoint {
  std::string host;  // bare host name or IPv4 address
  std::uint16_t port = 443;
};

// The step a request failed in, named after the steps of the Windows implementation so
// every platform reports failures in the same words.
enum class HttpsStage {
  Open,
  Connect,
  SendRequest,
  ReceiveResponse,
  QueryHeaders,
  QueryDataAvailable,
  ReadData,
};

constexpr std::string_view HttpsStageName(HttpsStage stage) {
  switch (stage) {
    case HttpsStage::Open: return "WinHttpOpen";
    case HttpsStage::Connect: return "WinHttpConnect";
    case HttpsStage::SendRequest: return "WinHttpSendRequest";
    case HttpsStage::ReceiveResponse: return "WinHttpReceiveResponse";
    case HttpsStage::QueryHeaders: return "WinHttpQueryHeaders";
    case HttpsStage::QueryDataAvailable: return "WinHttpQueryDataAvailable";
    case HttpsStage::ReadData: return "WinHttpReadData";
  }
  return "";
}

struct HttpsError {
  HttpsStage stage;
  std::uint32_t code;  // the system's error code for that step
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpsPostResult {
  std::optional<HttpsError> error;  // set when no status was received
  int status = 0;
};

// Receives a GET response as it streams in. Called on the thread that called Get.
class HttpsGetSink {
 public:
  virtual ~HttpsGetSink() = default;
  // Once, before any data; contentLength is empty when the server sent none.
  virtual void OnResponse(int status, std::optional<std::uint64_t> contentLength) = 0;
  // A piece of the body. Returning false fails the transfer.
  virtual bool OnData(std::span<const char> bytes) = 0;
  // Polled between reads and while the connection is idle; true aborts the transfer.
  virtual bool ShouldAbort() = 0;
};

enum class HttpsGetOutcome { Completed, Aborted, Failed };

struct HttpsGetResult {
  HttpsGetOutcome outcome = HttpsGetOutcome::Failed;
  std::optional<HttpsError> error;  // set for Failed when a step of the exchange failed
};

// HTTPS only: the peer's certificate and host name are always verified, redirects are
// followed only to https addresses. Bodies and header values are never logged.
class HttpsClient {
 public:
  virtual ~HttpsClient() = default;

  // A stop request on `stop` ends a waiting request early as a failure.
  virtual HttpsPostResult Post(const HttpsEndpoint& endpoint, std::string_view path,
                               std::span<const HttpHeader> headers, std::string_view body,
                               std::stop_token stop = {}) = 0;

  virtual HttpsGetResult Get(const HttpsEndpoint& endpoint, std::string_view path,
                             HttpsGetSink& sink) = 0;
};

struct HttpsClientOptions {
  std::string userAgent;
  // Certificates (PEM) trusted in addition to the system's; tests use their own CA.
  std::filesystem::path extraCaFile;
};

std::unique_ptr<HttpsClient> CreateHttpsClient(HttpsClientOptions options);

}  // namespace quor::platform
