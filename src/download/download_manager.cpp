#include "download/download_manager.h"
#include "common/thread.h"

#include "common/debug_log.h"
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
    if (window) window->Show(title, text);
  });
}

void DownloadManager::SetProgress(int percent) {
  Post([window = services_.window, percent] {
    if (window) window->SetProgress(percent);
  });
}

void DownloadManager::OnDownloadFinished(bool success, const RunnerDownloadJob& job) {
  if (!success) DebugLog("Download of runner failed.\n");
  // The controller is used from the UI thread: the wallpaper is applied there too.
  Post([window = services_.window, wallpaper = services_.wallpaper, success, info = job.wallpaper] {
    if (window) window->Hide();
    if (success && wallpaper) wallpaper->ApplyWallpaper(info);
  });
}

void DownloadManager::OnWindowClosed() { AbortRunnerDownload(); }

}  // namespace quor
