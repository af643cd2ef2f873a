#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor::test {

// A certificate authority made by the test, and a server certificate for "localhost" and
// 127.0.0.1 that it signed. PEM files in `folder`.
struct TestPki {
  std::filesystem::path caFile;
  std::filesystem::path serverCertFile;
  std::filesystem::path serverKeyFile;

  static TestPki Create(const std::filesystem::path& folder);
};

// A self-issued code-signing certificate and its key, for detached CMS signatures.
struct TestSigner {
  std::string certPem;
  std::string keyPem;
  std::string thumbprint;  // SHA-1 of the certificate, 40 upper-case hex digits

  static TestSigner Create(const std::string& commonName);
  // A detached CMS signature of `data`, DER.
  std::string SignDetached(std::string_view data) const;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TestResponse {
  int status = 200;
  std::string body;
  bool sendContentLength = true;
  std::vector<std::pair<std::string, std::string>> headers;
  // Pause between body pieces of `chunkSize` bytes, to test progress and aborts.
  std::size_t chunkSize = 0;
  std::chrono::milliseconds chunkDelay{0};
};

// A real HTTPS/1.1 server on 127.0.0.1 with an ephemeral port; one connection at a time,
// one request per connection.
class HttpsTestServer {
 public:
  using Handler = std::function<TestResponse(const RecordedRequest&)>;

  HttpsTestServer(const TestPki& pki, Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> Requests() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve(std::stop_token stop);
  void HandleConnection(int fd, std::stop_token stop);

  Handler handler_;
  void* context_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

}  // namespace quor::test
