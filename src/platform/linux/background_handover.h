#pragma once

// Handing our picture to a desktop that paints its own background (an icon manager on X11,
// GNOME on Wayland): a thread of its own runs the desktop's settings tools, so no caller waits
// on them. Requests only mark what is due; the latest wins.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quor::platform::linux_desktop {

enum class Handover { None, Export, Restore };

class HandoverWorker {
 public:
  HandoverWorker() = default;
  ~HandoverWorker() { Stop(); }
  HandoverWorker(const HandoverWorker&) = delete;
  HandoverWorker& operator=(const HandoverWorker&) = delete;

  // Starts the thread, with `first` due at once; `run` carries out each piece of work on it.
  // `subject` names the background in the log line of a failure.
  void Start(Handover first, std::function<void(Handover)> run, std::string subject);
  // `work` becomes due `delay` from now, in place of anything not yet done. Called for every
  // frame drawn: the thread is woken only when it sleeps without a due time; one that waits
  // for an earlier due time finds the later one when it wakes. Nothing before Start.
  void Want(Handover work, std::chrono::milliseconds delay);
  // Ends the thread; work not yet done is dropped.
  void Stop();

 private:
  void Loop();

  std::function<void(Handover)> run_;
  std::string subject_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Handover work_ = Handover::None;  // under mutex_
  std::chrono::steady_clock::time_point due_;
  bool stop_ = false;
  std::jthread thread_;
};

// Puts back the user's own background kept in `keptFile` and removes our pictures from
// `pictureFolder`. False when there was nothing to put back, or it could not be yet.
bool PutBackUsersBackground(const std::filesystem::path& keptFile, const std::filesystem::path& pictureFolder);

}  // namespace quor::platform::linux_desktop
