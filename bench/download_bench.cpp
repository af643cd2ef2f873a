// A runner download as the program does it (file written, progress posted, signature
// fetched and checked, runner moved into place) against a plain GET of the same 8 MiB
// into memory, both from the same loopback HTTPS server in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "download/download_manager.h"
#include "platform/https_client.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The UI thread's queue, dropped: the bench measures the download thread.
class DiscardingShell final : public quor::platform::Shell {
 public:
  // Both queue methods destroy the callback without running it, so whatever the download posts
  // back never takes effect here.
  void Post(std::function<void()>) override {}
  void PostDelayed(std::chrono::milliseconds, std::function<void()>) override {}
  void ShowMessage(std::string, std::string, quor::platform::MessageIcon) override {}
};

class NullSink final : public quor::platform::HttpsGetSink {
 public:
  void OnResponse(int, std::optional<std::uint64_t>) override {}
  // Returns true so that the transfer carries on to its end; the bytes are counted and not kept.
  bool OnData(std::span<const char> bytes) override {
    received += bytes.size();
    return true;
  }
  bool ShouldAbort() override { return false; }
  std::size_t received = 0;
};

// Member order matters. The folder is built before the pki that is created in it, and the server
// comes after the two strings its handler reads through `this`, so it is destroyed before them.
struct Publisher {
  Publisher() : signer(quor::test::TestSigner::Create("Bench Publisher")), pki(quor::test::TestPki::Create(folder.path())) {
    runner.resize(8 << 20);
    // The pattern repeats every 251 bytes, so neighbouring bytes differ: i = 1 gives 131, and i =
    // 2 gives 262 % 251 = 11.
    for (std::size_t i = 0; i < runner.size(); ++i) runner[i] = static_cast<char>((i * 131) % 251);
    // Signs the finished bytes, so the runner must not change after this line or the signature no
    // longer matches.
    signature = signer.SignDetached(runner);
    server = std::make_unique<quor::test::HttpsTestServer>(pki, [this](const quor::test::RecordedRequest& request) {
      quor::test::TestResponse response;
      // Every path other than the runner's is answered with the signature, whatever name it is
      // asked for under.
      response.body = request.path == "/lw-runner" ? runner : signature;
      return response;
    });
    https = quor::platform::CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = pki.caFile});
  }
  quor::test::TempDir folder;
  quor::test::TestSigner signer;
  quor::test::TestPki pki;
  std::string runner;
  std::string signature;
  std::unique_ptr<quor::test::HttpsTestServer> server;
  std::unique_ptr<quor::platform::HttpsClient> https;
};

// Built on the first call and shared by both benchmarks, which call it ahead of their loops so
// that key making and server start are not timed.
Publisher& Shared() {
  static Publisher publisher;
  return publisher;
}

void BM_RunnerDownload(benchmark::State& state) {
  Publisher& publisher = Shared();
  DiscardingShell shell;
  quor::DownloadManager manager;
  manager.Initialize({.shell = &shell, .https = publisher.https.get(), .signer = quor::ParseThumbprint(publisher.signer.thumbprint)});
  const fs::path target = publisher.folder.path() / "Runners" / "1.0" / "lw-runner";
  for (auto _ : state) {
    // Without this, later rounds would start with the runner already in place. On the first round
    // there is nothing to remove, which is no error. The removal is part of the measured time.
    fs::remove(target);
    auto job = std::make_unique<quor::RunnerDownloadJob>();
    job->hostPart = "https://127.0.0.1:" + std::to_string(publisher.server->port());
    job->pathPart = "/lw-runner";
    job->target = target;
    job->manager = &manager;
    // Nothing here waits afterwards, so a round's time is what passes before this call returns.
    quor::DownloadAsync(std::move(job));
  }
  // Looks at the last round's file only, since each round removes the one before; the size should
  // be 8 << 20 = 8388608 bytes.
  if (fs::file_size(target) != publisher.runner.size()) state.SkipWithError("the runner was not kept");
}
BENCHMARK(BM_RunnerDownload)->Unit(benchmark::kMillisecond);

void BM_PlainGet(benchmark::State& state) {
  Publisher& publisher = Shared();
  for (auto _ : state) {
    NullSink sink;
    publisher.https->Get({"127.0.0.1", publisher.server->port()}, "/lw-runner", sink);
    benchmark::DoNotOptimize(sink.received);
  }
}
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMillisecond);

}  // namespace
