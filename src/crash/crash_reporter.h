#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace quor {
namespace platform {
class HttpsClient;
}

enum class CrashLevel { Debug, Info, Warning, Error, Fatal };

// Where stored reports are sent: parsed from a DSN "https://<key>@<host>[:port]/<project>".
struct CrashReportDsn {
  std::string publicKey;
  std::string host;
  std::uint16_t port = 443;
  std::string projectId;

  static std::optional<CrashReportDsn> Parse(std::string_view dsn);
};

struct CrashReporterOptions {
  std::string dsn;                      // empty: reports stay on disk
  std::filesystem::path databasePath;   // folder of the stored event files
  std::string release;
  platform::HttpsClient* https = nullptr;  // sends the reports of earlier runs; may be null
};

enum class FatalHandler { Install, Skip };

// Crash and error reports. Every event is kept as one JSON file in the database folder;
// fatal signals are written there by the platform's crash handler. When a DSN is set,
// the files of earlier runs are sent in the background after Initialize and removed once
// the service accepted them (or refused them for good). Any thread may call any routine.
//
// The folder is bounded: a repeat of an event already stored in this run is folded into
// it ("repeat_count" among its extras, rewritten at powers of two), and the oldest files
// go when there are more than kMaxStoredReports or kMaxStoredReportBytes.
class CrashReporter {
 public:
  static constexpr std::size_t kMaxStoredReports = 50;
  static constexpr std::uintmax_t kMaxStoredReportBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxReportFileBytes = 1024 * 1024;

  CrashReporter() = default;
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // The process's reporter, used by the program and by every part that reports.
  static CrashReporter& Instance();

  void Initialize(CrashReporterOptions options, FatalHandler fatal = FatalHandler::Install);

  // A later call replaces the value; the last values go with every later event.
  void SetExtra(const std::string& key, std::string_view value);
  void SetExtra(const std::string& key, const char* value) { SetExtra(key, std::string_view(value)); }
  void SetExtra(const std::string& key, bool value);

  // A message event; `exception` (when not null) is set under the event key "exception".
  void CaptureMessageEvent(CrashLevel level, std::string_view logger, std::string_view message,
                           const nlohmann::json& exception);

  // An exception event with type "Exception", `message` as its value and the calling
  // thread's stack.
  void CaptureException(std::string_view message);

  // Stops sending; nothing is reported afterwards.
  void Close();

  // Blocks until the background send of earlier reports has ended (for tests; not
  // concurrently with Close).
  void WaitForUploads();

 private:
  enum class State { Created, Running, Closed };

  nlohmann::json NewEventUnlocked(CrashLevel level) const;
  // `fingerprint` names what makes two events repeats of each other.
  void StoreUnlocked(nlohmann::json event, const std::string& fingerprint);
  void PruneUnlocked() const;
  void RefreshFatalTailUnlocked();
  void UploadStoredEvents(std::stop_token stop, std::vector<std::filesystem::path> files);

  mutable std::mutex mutex_;
  State state_ = State::Created;
  CrashReporterOptions options_;
  bool fatalHandlerInstalled_ = false;
  std::map<std::string, nlohmann::json> extras_;
  struct StoredEvent {
    std::filesystem::path file;
    nlohmann::json event;
    std::uint64_t count = 1;
  };
  std::map<std::string, StoredEvent> storedThisRun_;  // by fingerprint
  std::jthread uploader_;  // set in Initialize, stopped and joined by Close
};

}  // namespace quor
