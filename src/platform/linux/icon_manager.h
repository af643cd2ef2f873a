#pragma once

// Desktops whose icons are drawn by a program of their own (an icon manager) over a
// background it paints itself: what lies below its window never shows. A still picture is
// handed to that program's own background setting instead; the user's setting is kept in a
// file first and put back when the picture goes, the program ends, or (after a crash) at the
// next start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::platform::linux_desktop {

// Runs `argv` (argv[0] an absolute path; no shell) with this process's environment and no
// standard input. Its standard output, at most `maxOutput` bytes, once it exited with 0
// within `limit`; nothing otherwise (it is killed when it takes longer).
std::optional<std::string> RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                   std::size_t maxOutput = 64 * 1024);

// `name` on the PATH (or /usr/bin); empty when there is no such program.
std::filesystem::path FindTool(const std::string& name);

// One monitor's picture: the monitor as the window system names it (RandR) and a picture
// file of its size.
struct MonitorPicture {
  std::string monitor;
  std::filesystem::path file;
};

// What pictures a manager takes: one a monitor, one over the whole virtual screen (its
// "spanned" mode), or one that every monitor shows (a manager without either).
enum class PictureSpan { EachMonitor, WholeScreen, SameOnEach };

class IconManagerBackground {
 public:
  virtual ~IconManagerBackground() = default;
  virtual PictureSpan Span() const { return PictureSpan::EachMonitor; }
  // The pictures (as Span asks) become the desktop's background on every workspace. The
  // user's own values are written to the kept file before the first change.
  virtual bool Show(const std::vector<MonitorPicture>& pictures) = 0;
};

// The icon manager whose window class is `windowClass` ("Xfdesktop", "pcmanfm-qt", "Caja"),
// its window owned by process `owner` (0: unknown); null for one we cannot hand pictures to.
// `keptFile`: where the user's own values wait while ours are shown.
std::unique_ptr<IconManagerBackground> BackgroundSettingOf(const std::string& windowClass,
                                                           const std::filesystem::path& keptFile, int owner = 0);

// GNOME's own background (GSettings org.gnome.desktop.background): for a desktop whose
// compositor draws its own background below every window (Mutter).
std::unique_ptr<IconManagerBackground> GnomeSetting(const std::filesystem::path& keptFile);
// Whether that setting can be changed here: the gsettings tool and the schema are there.
bool GnomeSettingAvailable();

// `path` as a file URI, escaped where a URI needs it.
std::string FileUri(const std::string& path);

// Puts back the values a kept file holds (whichever icon manager wrote it) and removes it.
// False when it is there but could not be put back yet (the file then stays, for a later try).
bool RestoreKeptBackground(const std::filesystem::path& keptFile);

// A 24-bit BMP of `width` × `height` pixels from 32-bit blue-green-red-x rows `stride` bytes
// apart: a format every icon manager's picture loader reads, written without a codec.
std::vector<std::uint8_t> EncodeBmp(const std::uint8_t* pixels, int width, int height, std::size_t stride);

}  // namespace quor::platform::linux_desktop
