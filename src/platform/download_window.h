#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quor::platform {

// The small window shown while a runner downloads: a title, a line of text, a progress bar
// with a status line under it, and a Cancel button that does what closing does. Made
// hidden. Every call is made on the UI thread.
class DownloadWindowView {
 public:
  virtual ~DownloadWindowView() = default;
  // Fills the texts, resets the progress to 0 and shows the window.
  virtual void Show(const std::string& title, const std::string& text) = 0;
  // 0 to 100; larger values show as full.
  virtual void SetProgress(int percent) = 0;
  // The line under the bar ("Connecting…", the percentage, the signature check).
  virtual void SetStatus(const std::string& status) = 0;
  virtual void Hide() = 0;
};

// Made on the UI thread once the application exists. Closing the window or pressing Cancel
// calls `onClose` and leaves it open: the owner hides it when the download has stopped.
std::unique_ptr<DownloadWindowView> CreateDownloadWindowView(std::function<void()> onClose);

}  // namespace quor::platform
