#include "download/download_manager.h"
#include "common/thread.h"

#include <algorithm>

#include "common/debug_log.h"
#include "common/product.h"
#include "wallpaper/wallpaper.h"

namespace quor {

DownloadManager::~DownloadManager() { Shutdown(); }

void DownloadManager::Initialize(const DownloadServices& services) { services_ = services; }

void DownloadManager::Shutdown() {
  shuttingDown_ = true;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workersMutex_);
    workers.swap(workers_);
  }
  workers.clear();  // joins: a running transfer sees the flag before its next read
}

bool DownloadManager::StartRunnerDownload(const WallpaperInfo& info, const std::filesystem::path& target) {
  return quor::StartRunnerDownload(*this, info, target);
}

void DownloadManager::StartThread(std::unique_ptr<RunnerDownloadJob> job) {
  std::lock_guard lock(workersMutex_);
  // Threads that have ended are joined here, so a long session does not pile them up.
  std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
  if (shuttingDown_) {
    // Too late to start: finish the job as failed, without a thread.
    OnDownloadFinished(false, *job);
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({done, quor::StartThread([job = std::move(job), done]() mutable {
                        DownloadAsync(std::move(job));
                        *done = true;
                      })});
}

void DownloadManager::Post(std::function<void()> task) {
  if (services_.shell) services_.shell->Post(std::move(task));
}

void DownloadManager::Show(const std::string& title, const std::string& text) {
  Post([window = services_.window, title, text] {
    if (!window) return;
    window->Show(title, text);
    window->SetStatus(kConnectingStatus);
  });
}

void DownloadManager::SetProgress(int percent) {
  Post([window = services_.window, percent] {
    if (!window) return;
    window->SetProgress(percent);
    window->SetStatus(ProgressStatus(percent));
  });
}

void DownloadManager::SetStatus(const std::string& status) {
  Post([window = services_.window, status] {
    if (window) window->SetStatus(status);
  });
}

std::string DownloadManager::ProgressStatus(int percent) {
  // Without a length from the server the total is a guess, and the count may pass it.
  return "Downloading… " + std::to_string(std::clamp(percent, 0, 100)) + " %";
}

std::string DownloadManager::FailureMessage(const RunnerDownloadJob& job) {
  return "Couldn't download the Tessary runner version " + job.wallpaper.runnerVersion + ": " + job.failure +
         ".\n\nThe wallpaper \"" + job.wallpaper.name + "\" needs it; the current wallpaper stays.";
}

void DownloadManager::OnDownloadFinished(bool success, const RunnerDownloadJob& job) {
  if (!success) WarningLog("Download of runner failed.\n");
  // The controller is used from the UI thread: the wallpaper is applied there too.
  std::string message = !success && !job.failure.empty() ? FailureMessage(job) : std::string();
  Post([window = services_.window, wallpaper = services_.wallpaper, shell = services_.shell, success,
        info = job.wallpaper, message = std::move(message)]() mutable {
    if (window) window->Hide();
    if (success && wallpaper) wallpaper->ApplyWallpaper(info);
    if (!message.empty() && shell) shell->ShowMessage(std::move(message), product::kName, platform::MessageIcon::Error);
  });
}

void DownloadManager::OnWindowClosed() { AbortRunnerDownload(); }

}  // namespace quor
