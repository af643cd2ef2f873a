/*
 * Carries out background changes one at a time on a worker thread, and puts the user's kept
 * background back on request. Want leaves one pending item with a due time under the mutex; Loop
 * sleeps until it is due, takes it and runs it with the mutex released. Stop waits for a run
 * already under way.
 */
#include "platform/linux/background_handover.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/debug_log.h"
#include "common/thread.h"
#include "platform/linux/icon_manager.h"

namespace quor::platform::linux_desktop {

namespace fs = std::filesystem;

void HandoverWorker::Start(Handover first, std::function<void(Handover)> run, std::string subject) {
  // Under the lock: a caller's Want may come from another thread while this starts.
  std::lock_guard lock(mutex_);
  run_ = std::move(run);
  subject_ = std::move(subject);
  work_ = first;
  due_ = std::chrono::steady_clock::now();
  thread_ = StartThread([this] { Loop(); });
}

void HandoverWorker::Want(Handover work, std::chrono::milliseconds delay) {
  bool idle;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    idle = work_ == Handover::None;
    work_ = work;
    due_ = std::chrono::steady_clock::now() + delay;
  }
  if (idle) wake_.notify_one();
}

void HandoverWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Assigning an empty jthread joins the old one. This stays outside the lock because Loop needs
  // the mutex to see stop_ and leave.
  thread_ = std::jthread();
}

void HandoverWorker::Loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (work_ == Handover::None) {
      wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      wake_.wait_until(lock, due_);
      continue;
    }
    // Cleared before unlocking, so work that Want sets during run_ survives for the next turn.
    const Handover work = std::exchange(work_, Handover::None);
    lock.unlock();
    try {
      run_(work);
    } catch (const std::exception& failure) {
      DebugLogF("{} could not be changed: {}\n", subject_, failure.what());
    }
    lock.lock();
  }
}

bool PutBackUsersBackground(const fs::path& keptFile, const fs::path& pictureFolder) {
  std::error_code error;
  if (!fs::exists(keptFile, error)) return false;
  // A failed restore returns here, before the pictures are deleted.
  if (!RestoreKeptBackground(keptFile)) return false;
  for (const auto& entry : fs::directory_iterator(pictureFolder, error)) fs::remove(entry.path(), error);
  return true;
}

}  // namespace quor::platform::linux_desktop
