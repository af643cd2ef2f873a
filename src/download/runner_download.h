#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_trust.h"
#include "wallpaper/wallpaper_info.h"

namespace quor {

class DownloadManager;

// One runner download, made by StartRunnerDownload and owned by its thread.
struct RunnerDownloadJob {
  std::string hostPart;  // "https://host[:port]": the address up to its first "/" after the scheme
  std::string pathPart;  // the rest, path and query
  std::filesystem::path target;
  DownloadManager* manager = nullptr;
  WallpaperInfo wallpaper;
  // Why the download failed, in words for the user; empty on success and when the user
  // ended it.
  std::string failure;
};

// Shows the download window and starts the download thread. False only when the address
// has no path after the host.
bool StartRunnerDownload(DownloadManager& manager, const WallpaperInfo& info, const std::filesystem::path& target);

// The download thread: fetch, check, keep or delete, then hand the job to the manager's
// completion. One download runs at a time; a second one fails at once.
void DownloadAsync(std::unique_ptr<RunnerDownloadJob> job);

// The user closed the download window: the running transfer ends before its next read.
void AbortRunnerDownload();

// The signature and signer check of a downloaded runner.
bool IsFileTrusted(const std::filesystem::path& file, std::span<const std::uint8_t> detachedSignature,
                   const std::optional<platform::Thumbprint>& pinned);

// 40 hexadecimal digits, either case; spaces or colons between the pairs are allowed.
std::optional<platform::Thumbprint> ParseThumbprint(std::string_view text);

// Where the runner is written while it is fetched and checked: beside the target, so the
// target itself only ever holds a trusted runner.
std::filesystem::path PartialDownloadPath(const std::filesystem::path& target);

}  // namespace quor
