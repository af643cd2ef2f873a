#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/runner_download.h"
#include "platform/code_trust.h"
#include "platform/download_window.h"
#include "platform/https_client.h"
#include "platform/shell.h"
#include "wallpaper/collaborators.h"

namespace quor {

class Wallpaper;

struct DownloadServices {
  Wallpaper* wallpaper = nullptr;              // applies a downloaded wallpaper
  platform::Shell* shell = nullptr;            // the UI thread
  platform::HttpsClient* https = nullptr;      // the transfers
  platform::DownloadWindowView* window = nullptr;  // UI thread only; null: no window
  std::optional<platform::Thumbprint> signer;  // the runner publisher; none trusts nothing
};

// Owns the download window and the download threads, and finishes every download: the
// window is hidden and a trusted runner's wallpaper applied, both on the UI thread,
// whichever thread started the download.
class DownloadManager final : public IRunnerDownload {
 public:
  DownloadManager() = default;
  ~DownloadManager() override;
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  void Initialize(const DownloadServices& services);
  // Aborts a running download and waits for every download thread. Nothing starts after.
  void Shutdown();

  bool StartRunnerDownload(const WallpaperInfo& info, const std::filesystem::path& target) override;

  // Any thread; carried out on the UI thread. Show puts "Connecting…" in the status line
  // until the first byte arrives; SetProgress shows the percentage there.
  void Show(const std::string& title, const std::string& text);
  void SetProgress(int percent);
  void SetStatus(const std::string& status);
  // The download thread's completion. A failure with a reason (the job's `failure`) is told
  // to the user in a message box.
  void OnDownloadFinished(bool success, const RunnerDownloadJob& job);
  // The user closed the window.
  void OnWindowClosed();

  // For the download thread.
  platform::HttpsClient* Https() const { return services_.https; }
  const std::optional<platform::Thumbprint>& Signer() const { return services_.signer; }
  bool ShuttingDown() const { return shuttingDown_; }
  // Starts `job` on a thread of its own, kept until it has ended.
  void StartThread(std::unique_ptr<RunnerDownloadJob> job);

  static constexpr const char* kConnectingStatus = "Connecting…";
  // The status line's text for a percentage, and the message box's for a failed download.
  static std::string ProgressStatus(int percent);
  static std::string FailureMessage(const RunnerDownloadJob& job);

 private:
  void Post(std::function<void()> task);

  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  DownloadServices services_;  // set before any download starts
  std::atomic<bool> shuttingDown_{false};
  std::mutex workersMutex_;
  std::vector<Worker> workers_;  // under workersMutex_
};

}  // namespace quor
