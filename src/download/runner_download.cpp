/*
 * Downloads a wallpaper's runner over https, checks its signature against the publisher's
 * thumbprint and only then gives the file its final name. StartRunnerDownload splits the URL into
 * a job and hands it to the manager, whose thread runs DownloadAsync. That streams the body
 * through FileSink into a partial file, fetches a detached signature through MemorySink where the
 * platform uses one, and ends in Finish, which reports back to the manager. downloadMutex admits
 * one transfer in the process at a time, and abortRequested or the manager's shutdown makes the
 * sinks ask for a stop.
 */
#include "download/runner_download.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/debug_log.h"
#include "download/download_manager.h"
#include "platform/https_client.h"

namespace quor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScheme = "https://";
// Stands in for the size when the server sends none: 4 MiB received then shows as 50 %, and 12 MiB
// counts as 150 %, which the status text caps at 100.
constexpr std::uint64_t kAssumedTotal = 8'388'608;
// What the Windows port reports when a header is absent.
constexpr std::uint32_t kHeaderNotFound = 12150;
constexpr std::uint32_t kInvalidUrl = 12005;
// A detached signature holds a few certificates at most.
constexpr std::size_t kMaxSignatureSize = 1 << 20;

// One transfer at a time; a second one fails at once instead of waiting.
std::mutex downloadMutex;
// Shared by all downloads. It is set by AbortRunnerDownload and cleared only when a new transfer
// has got downloadMutex.
std::atomic<bool> abortRequested{false};

bool ShouldAbort(const DownloadManager& manager) { return abortRequested || manager.ShuttingDown(); }

// Writes the runner as it arrives and reports progress.
class FileSink final : public platform::HttpsGetSink {
 public:
  FileSink(std::ofstream& file, DownloadManager& manager) : file_(file), manager_(manager) {}

  void OnResponse(int status, std::optional<std::uint64_t> contentLength) override {
    // Kept but not acted on here; DownloadAsync uses it to word the failure if the signature check
    // fails.
    status_ = status;
    if (contentLength) {
      total_ = *contentLength;
      DebugLogF("Total download size is {}\n", total_);
    } else {
      DebugLogF("Error {} in WinHttpQueryHeaders\n", kHeaderNotFound);
    }
  }

  bool OnData(std::span<const char> bytes) override {
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file_) {
      WarningLog("Unable to write the downloaded runner.\n");
      // Lets DownloadAsync tell a disk failure from a network failure, as both end the transfer
      // early.
      writeFailed_ = true;
      return false;
    }
    // Multiplying by 100 before the integer division keeps the fraction: 3 MiB of 8 MiB gives 37,
    // while dividing first would give 0. A total of 0 is replaced by 1 to avoid dividing by zero.
    received_ += bytes.size();
    // Without a length the bar may pass 100 %, as the total is only a guess.
    const int percent = static_cast<int>(received_ * 100 / (total_ == 0 ? 1 : total_));
    // Each SetProgress posts a task to the UI thread, so only a change of the whole percentage is
    // passed on. Starting lastPercent_ at -1 lets 0 % through as well.
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      manager_.SetProgress(percent);
    }
    return true;
  }

  bool ShouldAbort() override { return quor::ShouldAbort(manager_); }

  std::uint64_t Received() const { return received_; }
  int Status() const { return status_; }
  bool WriteFailed() const { return writeFailed_; }

 private:
  std::ofstream& file_;
  DownloadManager& manager_;
  std::uint64_t total_ = kAssumedTotal;
  std::uint64_t received_ = 0;
  int lastPercent_ = -1;
  int status_ = 0;
  bool writeFailed_ = false;
};

// Collects a small body in memory.
class MemorySink final : public platform::HttpsGetSink {
 public:
  explicit MemorySink(const DownloadManager& manager) : manager_(manager) {}
  // The status is not judged: an error page fails the signature check like any other bytes.
  void OnResponse(int, std::optional<std::uint64_t>) override {}
  bool OnData(std::span<const char> bytes) override {
    // Checked before the bytes are added, so the body never grows past the limit; exactly 1 MiB is
    // still accepted.
    if (body_.size() + bytes.size() > kMaxSignatureSize) return false;
    body_.insert(body_.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                 reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    return true;
  }
  bool ShouldAbort() override { return quor::ShouldAbort(manager_); }
  // Moves the body out, so it is meant to be called once, after the transfer.
  std::vector<std::uint8_t> Take() { return std::move(body_); }

 private:
  std::vector<std::uint8_t> body_;
  const DownloadManager& manager_;
};

// "host" or "host:port" after the scheme.
std::optional<platform::HttpsEndpoint> EndpointOf(std::string_view host) {
  platform::HttpsEndpoint endpoint;
  const auto colon = host.rfind(':');
  // Without a colon the endpoint keeps its default port.
  if (colon == std::string_view::npos) {
    endpoint.host = std::string(host);
    return endpoint;
  }
  const std::string_view digits = host.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // "host:8443" passes, while "host:", "host:80x" and "host:65536" give nullopt. The range check
  // has to precede the 16-bit cast below.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  endpoint.host = std::string(host.substr(0, colon));
  endpoint.port = static_cast<std::uint16_t>(port);
  return endpoint;
}

void LogError(const platform::HttpsError& error) {
  DebugLogF("Error {} in {}\n", error.code, platform::HttpsStageName(error.stage));
}

// What a failed step means to the user.
std::string FailureReason(const platform::HttpsError& error) {
  switch (error.stage) {
    case platform::HttpsStage::Open: return "the download could not be started";
    case platform::HttpsStage::Connect: return "the server's address is not valid";
    case platform::HttpsStage::SendRequest:
      return "the server could not be reached (it refused the connection or its certificate was not accepted)";
    case platform::HttpsStage::ReceiveResponse: return "the server did not answer";
    case platform::HttpsStage::QueryHeaders:
    case platform::HttpsStage::QueryDataAvailable:
    case platform::HttpsStage::ReadData: return "the transfer stalled or broke off before it was complete";
  }
  return "the transfer failed";
}

// Fetches the runner's detached signature; empty where none is published or on failure.
std::vector<std::uint8_t> FetchSignature(const RunnerDownloadJob& job, const platform::HttpsEndpoint& endpoint) {
  const std::string_view suffix = platform::DetachedSignatureSuffix();
  // An empty suffix means the platform has no separate signature file, so no request is made.
  if (suffix.empty()) return {};
  MemorySink sink(*job.manager);
  const auto result = job.manager->Https()->Get(endpoint, job.pathPart + std::string(suffix), sink);
  // A failed fetch is only logged, not treated as a failed download: the signature check then
  // decides with an empty signature.
  if (result.outcome != platform::HttpsGetOutcome::Completed) {
    if (result.error) LogError(*result.error);
    return {};
  }
  return sink.Take();
}

// Moves a trusted runner into place, executable for its owner.
bool KeepRunner(const fs::path& partial, const fs::path& target) {
  std::error_code error;
  // The permission is set before the rename, so the target name never shows a runner that can't be
  // started yet. If either step fails, DownloadAsync deletes the partial file.
  fs::permissions(partial, fs::perms::owner_exec, fs::perm_options::add, error);
  if (!error) fs::rename(partial, target, error);
  if (error) {
    WarningLogF("Unable to keep the downloaded runner: {}\n", error.message());
    return false;
  }
  return true;
}

// Takes over the job and keeps it alive until the manager has been told. An empty failure means
// that no message box is shown.
void Finish(std::unique_ptr<RunnerDownloadJob> job, bool success, std::string failure = {}) {
  if (!success) job->failure = std::move(failure);
  job->manager->OnDownloadFinished(success, *job);
}

}  // namespace

// Reads pairs of hex digits in either case, with spaces or colons allowed between the pairs:
// "AB:cd" gives the bytes 0xAB and 0xCD. `high` holds the first digit of a pair, or -1 when none
// is waiting, which is why "A:B" is refused.
std::optional<platform::Thumbprint> ParseThumbprint(std::string_view text) {
  platform::Thumbprint thumbprint{};
  std::size_t count = 0;
  int high = -1;
  for (const char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if ((c == ' ' || c == ':') && high < 0) {
      continue;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = value;
      continue;
    }
    // More bytes than a thumbprint holds are an error, not cut off.
    if (count == thumbprint.size()) return std::nullopt;
    thumbprint[count++] = static_cast<std::uint8_t>(high * 16 + value);
    high = -1;
  }
  // Refuses a text that is too short as well as one ending in half a pair.
  if (count != thumbprint.size() || high >= 0) return std::nullopt;
  return thumbprint;
}

// Appends to the file name, so "runner" becomes "runner.download" in the same folder, and the
// final rename stays within one directory.
fs::path PartialDownloadPath(const fs::path& target) {
  fs::path partial = target;
  partial += ".download";
  return partial;
}

bool IsFileTrusted(const fs::path& file, std::span<const std::uint8_t> detachedSignature,
                   const std::optional<platform::Thumbprint>& pinned) {
  // With no pinned thumbprint the answer is false without asking the platform, so no download can
  // succeed.
  return pinned && platform::IsFileTrusted(file, detachedSignature, *pinned);
}

void AbortRunnerDownload() { abortRequested = true; }

// True only means that the job was handed over; the result arrives later through
// OnDownloadFinished. False means the URL has no path and nothing was shown or started.
bool StartRunnerDownload(DownloadManager& manager, const WallpaperInfo& info, const fs::path& target) {
  const std::string& url = info.runnerDownloadUrl;
  const auto slash = url.size() > 8 ? url.find('/', 8) : std::string::npos;
  if (slash == std::string::npos) {
    WarningLogF("Error parsing download url: {}.\n", url);
    return false;
  }
  // Posted before the thread starts, so the connecting status can't overwrite progress from the
  // transfer.
  manager.Show("Tessary Runner", "Version " + info.runnerVersion);
  auto job = std::make_unique<RunnerDownloadJob>();
  job->hostPart = url.substr(0, slash);
  job->pathPart = url.substr(slash);
  job->target = target;
  job->manager = &manager;
  job->wallpaper = info;
  manager.StartThread(std::move(job));
  return true;
}

void DownloadAsync(std::unique_ptr<RunnerDownloadJob> job) {
  DebugLog("DownloadAsync\n");
  if (job->hostPart.size() < kScheme.size() || !job->hostPart.starts_with(kScheme)) {
    WarningLogF("Runner '{}' is not hosted over https\n", job->hostPart);
    Finish(std::move(job), false, "it is not offered over a secure (https) connection");
    return;
  }
  // Held to the end of the function, so the signature check, the rename and the clean-up are
  // covered as well as the transfer.
  std::unique_lock lock(downloadMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    DebugLog("A download is already ongoing\n");
    Finish(std::move(job), false, "another runner download is still running");
    return;
  }
  // Cleared only with the lock held; a second download that is turned away above must not cancel
  // an abort meant for the running one.
  abortRequested = false;

  DownloadManager& manager = *job->manager;
  const fs::path partial = PartialDownloadPath(job->target);
  bool success = false;
  std::string failure;  // for the user; stays empty when the user ended the download
  std::error_code error;
  fs::create_directories(job->target.parent_path(), error);
  if (error) {
    WarningLogF("Unable to create the folder for the runner: {}\n", error.message());
    failure = "its folder could not be made (" + error.message() + ")";
  } else if (const auto endpoint = EndpointOf(std::string_view(job->hostPart).substr(kScheme.size())); !endpoint) {
    DebugLogF("Error {} in WinHttpConnect\n", kInvalidUrl);
    failure = "the server's address is not valid";
  } else {
    // Truncating discards whatever an interrupted download left under this name.
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) {
      WarningLog("Unable to write the downloaded runner.\n");
      failure = "it could not be saved";
    } else {
      FileSink sink(file, manager);
      const auto result = manager.Https()->Get(*endpoint, job->pathPart, sink);
      // Closing flushes the last buffered bytes, so a full disk shows up in file.fail() below, and
      // the check and rename work on a finished file.
      file.close();
      switch (result.outcome) {
        case platform::HttpsGetOutcome::Completed:
          // Whatever arrived is judged by the signature check, error pages included.
          success = sink.Received() > 0 && !file.fail();
          if (sink.Received() == 0) failure = "the server sent nothing";
          else if (!success) failure = "it could not be saved";
          break;
        case platform::HttpsGetOutcome::Aborted:
          // No reason is set, so Finish hides the window without a message.
          DebugLogF("Aborting download after {} bytes\n", sink.Received());
          break;
        case platform::HttpsGetOutcome::Failed:
          if (result.error) LogError(*result.error);
          failure = sink.WriteFailed() ? "it could not be saved"
                    : result.error    ? FailureReason(*result.error)
                                      : "the transfer failed";
          break;
      }
      if (success) {
        manager.SetStatus("Checking the signature…");
        // If the user aborts during this request the signature comes back empty; any reason that
        // results is cleared at the end.
        const auto signature = FetchSignature(*job, *endpoint);
        // Checks the partial file before the rename, so a runner that fails never gets the
        // target's name.
        if (!IsFileTrusted(partial, signature, manager.Signer())) {
          WarningLog("Unable to verify downloaded runner, deleting it.\n");
          success = false;
          // An error page fails the check like any other bytes; the status says why.
          failure = sink.Status() >= 400
                        ? "the server refused it (HTTP status " + std::to_string(sink.Status()) + ")"
                        : "it is not signed by its publisher, so it was deleted";
        }
      }
      if (success && !KeepRunner(partial, job->target)) {
        success = false;
        failure = "it could not be kept";
      }
    }
  }
  if (!success) {
    // Covers each failing route, including a refused signature and a failed rename, so no partial
    // file is kept for resuming.
    fs::remove(partial, error);  // a missing file is no error
    if (error) DebugLogF("Unable to delete the downloaded runner: {}\n", error.message());
  }
  // Stopped by the user or by shutdown: nothing to tell.
  if (ShouldAbort(manager)) failure.clear();
  Finish(std::move(job), success, std::move(failure));
}

}  // namespace quor
