/*
 * Turns messages and exceptions into JSON event files in a bounded folder and posts the files left
 * by earlier runs to a crash service. A capture call builds an event under mutex_ with the current
 * extras, and StoreUnlocked either writes a new file or counts the event as a repeat. Initialize
 * has to come first, since captures are dropped unless the state is Running; extras may be set
 * before it. The upload thread works without mutex_ on a file list gathered in Initialize and can
 * read options_ because nothing changes them afterwards. Methods ending in Unlocked expect the
 * caller to hold mutex_.
 */
#include "crash/crash_reporter.h"
#include "common/thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <charconv>
#include <random>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/product.h"
#include "common/time_text.h"
#include "common/text.h"
#include "platform/crash_handler.h"
#include "platform/files.h"
#include "platform/https_client.h"

namespace quor {
namespace {

using nlohmann::json;

const char* LevelName(CrashLevel level) {
  switch (level) {
    case CrashLevel::Debug: return "debug";
    case CrashLevel::Info: return "info";
    case CrashLevel::Warning: return "warning";
    case CrashLevel::Error: return "error";
    case CrashLevel::Fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators; it is then reported as an error.
  return "error";
}

std::string NewEventId() {
  // The generator is shared by all reporters in the process, so it needs its own lock: each
  // reporter's mutex_ guards only that reporter. Two 64-bit draws, zero-padded to 16 hex digits
  // each, give an id of 32 digits, which also names the event's file.
  static std::mutex randomMutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(randomMutex);
  return fmt::format("{:016x}{:016x}", random(), random());
}

// Lists the loaded modules with their base addresses, so that the raw addresses of an event can be
// related to a module.
json ImagesJson() {
  json images = json::array();
  for (const auto& image : platform::LoadedImages()) {
    images.push_back({{"code_file", image.path},
                      {"image_addr", fmt::format("0x{:x}", image.base)},
                      {"type", platform::LoadedImageFormat()}});
  }
  return json{{"images", std::move(images)}};
}

bool IsDigits(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<CrashReportDsn> CrashReportDsn::Parse(std::string_view dsn) {
  constexpr std::string_view kScheme = "https://";
  if (!dsn.starts_with(kScheme)) return std::nullopt;
  dsn.remove_prefix(kScheme.size());

  const auto at = dsn.find('@');
  const auto slash = dsn.find('/');
  // An '@' after the first slash belongs to the path, so there is no key in front of the host.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) {
    return std::nullopt;
  }
  CrashReportDsn result;
  result.publicKey = std::string(dsn.substr(0, at));
  std::string_view hostPort = dsn.substr(at + 1, slash - at - 1);
  std::string_view project = dsn.substr(slash + 1);
  while (project.ends_with('/')) project.remove_suffix(1);

  if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = hostPort.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text after the colon must be a number: "host:" and "host:80x" both fail. The range
    // is checked before the cast, which would turn 65536 into 0.
    if (error != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(value);
    hostPort = hostPort.substr(0, colon);
  }
  result.host = std::string(hostPort);
  result.projectId = std::string(project);
  // The key and project end up in a header and a path: accept only their plain forms.
  const bool keyOk = !result.publicKey.empty() &&
                     std::all_of(result.publicKey.begin(), result.publicKey.end(),
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!keyOk || result.host.empty() || !IsDigits(result.projectId)) return std::nullopt;
  return result;
}

CrashReporter& CrashReporter::Instance() {
  // Created on first use and destroyed at process exit, where the destructor runs Close.
  static CrashReporter instance;
  return instance;
}

CrashReporter::~CrashReporter() { Close(); }

void CrashReporter::Initialize(CrashReporterOptions options, FatalHandler fatal) {
  std::vector<std::filesystem::path> earlier;
  std::lock_guard lock(mutex_);
  // Works once per object: a second call, or one after Close, changes nothing.
  if (state_ != State::Created) return;
  options_ = std::move(options);
  state_ = State::Running;

  std::error_code error;
  std::filesystem::create_directories(options_.databasePath, error);
  if (error) DebugLogF("Couldn't create crash database {}\n", PathToUtf8(options_.databasePath));

  // Earlier runs may have left more than the bound (a crash loop, an older version).
  PruneUnlocked();
  // Collect the reports of earlier runs before this run can add its own.
  for (const auto& entry : std::filesystem::directory_iterator(options_.databasePath, error)) {
    if (entry.path().extension() == ".json") earlier.push_back(entry.path());
  }
  // Orders by path, not by age, so the upload order doesn't depend on how the folder is
  // enumerated.
  std::sort(earlier.begin(), earlier.end());

  if (fatal == FatalHandler::Install) {
    platform::InstallFatalHandler(options_.databasePath);
    fatalHandlerInstalled_ = true;
    // Extras set before this point haven't reached the handler yet, because the refresh does
    // nothing until the handler is installed.
    RefreshFatalTailUnlocked();
  }

  // Without a DSN, a client or earlier files no thread starts, and the files stay for a later run.
  // The thread may begin while mutex_ is still held here, which is harmless as it never takes that
  // lock.
  if (!options_.dsn.empty() && options_.https != nullptr && !earlier.empty()) {
    uploader_ = StartThread([this, files = std::move(earlier)](std::stop_token stop) {
      UploadStoredEvents(stop, files);
    });
  }
}

void CrashReporter::SetExtra(const std::string& key, std::string_view value) {
  std::lock_guard lock(mutex_);
  extras_[key] = std::string(value);
  RefreshFatalTailUnlocked();
}

void CrashReporter::SetExtra(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  extras_[key] = value;
  RefreshFatalTailUnlocked();
}

json CrashReporter::NewEventUnlocked(CrashLevel level) const {
  json event = {{"event_id", NewEventId()},
                {"level", LevelName(level)},
                {"platform", "native"},
                {"release", options_.release},
                {"timestamp", UtcTimestamp()},
                {"extra", json::object()}};
  for (const auto& [key, value] : extras_) event["extra"][key] = value;
  return event;
}

// Stores a new event, or folds it into the one with the same fingerprint. The first occurrence
// stays the stored one, with its own id, time and extras; only its count grows.
void CrashReporter::StoreUnlocked(json event, const std::string& fingerprint) {
  // A failure that repeats (a query failing on every poll) is one report with a count,
  // not a file a second.
  // A report whose file has gone (pruned meanwhile) starts afresh.
  std::error_code error;
  if (const auto known = storedThisRun_.find(fingerprint);
      known != storedThisRun_.end() && std::filesystem::exists(known->second.file, error)) {
    StoredEvent& stored = known->second;
    ++stored.count;
    // A power of two has a single bit set, so this lets counts 2, 4, 8 and so on through to the
    // rewrite, while 3 (3 & 2 = 2) returns. The count on disk can therefore lag: after six
    // occurrences the file says 4.
    if ((stored.count & (stored.count - 1)) != 0) return;
    stored.event["extra"]["repeat_count"] = stored.count;
    platform::WriteFileAtomically(stored.file, CompactJson(stored.event), platform::FileMode::Binary);
    return;
  }
  // The id must be read before the event is moved into storedThisRun_ below.
  const auto path = options_.databasePath / (event["event_id"].get<std::string>() + ".json");
  if (!platform::WriteFileAtomically(path, CompactJson(event),
                                     platform::FileMode::Binary)) {
    // Nothing is remembered after a failed write, so the next occurrence tries to store a full
    // report again.
    DebugLog("Couldn't store crash report\n");
    return;
  }
  // Remembering is bounded too; past it, repeats are held in check by pruning alone.
  constexpr std::size_t kMaxFingerprints = 256;
  // A fingerprint that is already known is replaced even when the map is full, since that doesn't
  // make it grow.
  if (storedThisRun_.size() < kMaxFingerprints || storedThisRun_.contains(fingerprint)) {
    storedThisRun_[fingerprint] = {path, std::move(event), 1};
  }
  PruneUnlocked();
}

void CrashReporter::PruneUnlocked() const {
  struct Entry {
    std::filesystem::file_time_type time;
    std::uintmax_t size;
    std::filesystem::path path;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(options_.databasePath, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".json") continue;
    std::error_code entryError;
    const auto time = it->last_write_time(entryError);
    const auto size = it->file_size(entryError);
    if (!entryError) entries.push_back({time, size, it->path()});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  // The sum includes files that are removed, so once it passes the limit it stays past it. With
  // sizes of 3 MiB, 2 MiB and 1 KiB, newest first, the second brings it to 5 MiB and goes, and so
  // does the third, although it would have fitted beside the first.
  std::uintmax_t bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bytes += entries[i].size;
    // The newest are kept; the first report beyond either bound and all older ones go.
    if (i >= kMaxStoredReports || bytes > kMaxStoredReportBytes) std::filesystem::remove(entries[i].path, error);
  }
}

// The handler gets a prepared event instead of building one during a crash. It therefore has to be
// refreshed whenever the extras change, as both SetExtra overloads do.
void CrashReporter::RefreshFatalTailUnlocked() {
  if (!fatalHandlerInstalled_) return;
  json event = NewEventUnlocked(CrashLevel::Fatal);
  event.erase("timestamp");  // the handler writes the time of the crash
  event["debug_meta"] = ImagesJson();
  const std::string text = CompactJson(event);
  // Drops the opening brace, as the handler puts the start of the object, with the time, in front
  // of this text.
  platform::SetFatalEventTail(std::string_view(text).substr(1));
}

void CrashReporter::CaptureMessageEvent(CrashLevel level, std::string_view logger,
                                        std::string_view message, const json& exception) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Running) return;
  json event = NewEventUnlocked(level);
  event["logger"] = std::string(logger);
  event["message"] = {{"formatted", std::string(message)}};
  if (!exception.is_null()) event["exception"] = exception;
  // The id, time and extras are left out, because the first two differ for each event and would
  // keep repeats from being recognised.
  const std::string fingerprint =
      fmt::format("message\n{}\n{}\n{}\n{}", LevelName(level), logger, message, CompactJson(exception));
  StoreUnlocked(std::move(event), fingerprint);
}

void CrashReporter::CaptureException(std::string_view message) {
  // Taken before waiting for the lock, and outside it, so other reporting threads aren't held up
  // by the stack walk.
  const auto addresses = platform::CaptureStackTrace();
  std::lock_guard lock(mutex_);
  if (state_ != State::Running) return;
  json frames = json::array();
  // Oldest frame first, as crash services expect.
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
    frames.push_back({{"instruction_addr", fmt::format("0x{:x}", *it)}});
  }
  json event = NewEventUnlocked(CrashLevel::Error);
  event["exception"] = {{"values", json::array({{{"type", "Exception"},
                                                 {"value", std::string(message)},
                                                 {"stacktrace", {{"frames", frames}}}}})}};
  event["debug_meta"] = ImagesJson();
  // Only the message identifies a repeat: the same text thrown from another place is counted under
  // the first report and keeps that report's stack.
  StoreUnlocked(std::move(event), fmt::format("exception\n{}", message));
}

// Sends the files one by one on the upload thread. Removing a file marks it as dealt with; a file
// that stays is collected again by the next run's Initialize.
void CrashReporter::UploadStoredEvents(std::stop_token stop,
                                       std::vector<std::filesystem::path> files) {
  const auto dsn = CrashReportDsn::Parse(options_.dsn);
  if (!dsn) {
    DebugLog("Crash report DSN is not valid, reports stay on disk\n");
    return;
  }
  const platform::HttpsEndpoint endpoint{dsn->host, dsn->port};
  const std::string path = fmt::format("/api/{}/store/", dsn->projectId);
  const platform::HttpHeader headers[] = {
      {"Content-Type", "application/json"},
      {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_client=quor-live-wallpaper/{}, sentry_key={}",
                                    product::kVersionName, dsn->publicKey)},
  };
  for (const auto& file : files) {
    // Lets Close end the loop between two files; the same token goes to Post for a request under
    // way.
    if (stop.stop_requested()) return;
    const platform::FileContents body = platform::ReadRegularFile(file, kMaxReportFileBytes);
    std::error_code error;
    if (!body.bytes) {
      // Gone meanwhile, or nothing the service would take: never retried.
      if (body.error != platform::ReadError::Missing) std::filesystem::remove(file, error);
      continue;
    }

    const auto result = options_.https->Post(endpoint, path, headers, *body.bytes, stop);
    if (result.error) {
      DebugLogF("Error {} in {} while sending a crash report\n", result.error->code,
                platform::HttpsStageName(result.error->stage));
      return;  // the service is unreachable; keep the rest for the next start
    }
    if (result.status >= 200 && result.status < 300) {
      std::filesystem::remove(file, error);
      continue;
    }
    DebugLogF("Crash report refused, status code {}\n", result.status);
    // A 503 ends the loop with this file still on disk, whereas a 400 falls through to the removal
    // and the loop moves on.
    if (result.status == 408 || result.status == 429 || result.status >= 500) {
      return;  // the service is busy or failing: the rest wait for the next start
    }
    // Refused for good (malformed, too large, unknown project): sending it again cannot help.
    std::filesystem::remove(file, error);
  }
}

void CrashReporter::WaitForUploads() {
  // The upload thread never takes mutex_, so joining here cannot deadlock; only Close
  // moves the thread, and tests do not call the two at once.
  if (uploader_.joinable()) uploader_.join();
}

void CrashReporter::Close() {
  // Declared outside the locked block so that the join in its destructor happens after mutex_ is
  // released. Joined inside, a slow request would block each thread that wants to report or set an
  // extra.
  std::jthread uploader;
  {
    std::lock_guard lock(mutex_);
    // Makes the destructor's call harmless after an explicit Close.
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    uploader = std::move(uploader_);
    if (fatalHandlerInstalled_) {
      platform::UninstallFatalHandler();
      fatalHandlerInstalled_ = false;
    }
  }
  // jthread's destructor asks the upload to stop and joins it.
}

}  // namespace quor
