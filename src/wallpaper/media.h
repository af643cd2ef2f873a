#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/shell.h"
#include "wallpaper/collaborators.h"

// Still images and videos, drawn by the program itself into the background window.
namespace quor {

// How a w × h picture covers a W × H area: scaled size and the crop offset.
struct Fit {
  int scaledWidth = 0;
  int scaledHeight = 0;
  int offsetX = 0;
  int offsetY = 0;
  bool scaled = false;  // false: the picture already matches the area in one dimension

  // False for the fit of an empty picture or area, or one whose scaled size does not fit
  // in an int: there is nothing to draw.
  bool Valid() const { return scaledWidth > 0 && scaledHeight > 0; }
};
// All zero (not Valid) when a side is 0 or less or the scaled size is out of range.
Fit FitToArea(int w, int h, int W, int H);

inline constexpr const char* kMessageCaption = "Tarvane Quor Live Wallpaper";

// Draws images once per area and plays videos with one thread per area. A video is
// decoded, scaled and cropped once while it is written to "Temp videos/monitor<n>.avi",
// which is then played in a loop; playback pauses while its area is covered.
class MediaPlayer final : public IMediaPlayer {
 public:
  MediaPlayer(platform::Desktop& desktop, platform::Shell* shell, std::filesystem::path tempFolder);
  ~MediaPlayer() override;

  // An image is drawn at once; a video is opened and its first frame read here, so one that
  // does not decode is refused before any playback thread starts.
  bool Show(const WallpaperInfo& info, const std::vector<MediaArea>& areas) override;
  void StopAll() override;
  void SetPaused(bool paused) override;

  // False when nothing was drawn.
  bool DrawImage(const std::filesystem::path& path, const Rect& area);
  void PlayVideo(const std::filesystem::path& path, const Rect& area, std::stop_token stop, int monitorIndex);

  // Whether any part of `area` can be seen (the desktop's windows, now).
  bool IsAreaVisible(const Rect& area);

 private:
  // The message box, naming the file.
  void Message(const char* text, const std::filesystem::path& file);
  bool VideoDecodes(const std::filesystem::path& path);
  // Waits while paused; true when it waited (the caller then starts its clock afresh).
  bool WaitWhilePaused(std::stop_token stop);

  platform::Desktop& desktop_;
  platform::Shell* shell_;
  const std::filesystem::path tempFolder_;
  std::mutex drawingMutex_;  // one frame at a time into the background window
  std::mutex pauseMutex_;
  std::condition_variable_any pauseChanged_;
  bool paused_ = false;  // under pauseMutex_
  std::mutex threadsMutex_;
  std::vector<std::jthread> threads_;  // under threadsMutex_
};

}  // namespace quor
