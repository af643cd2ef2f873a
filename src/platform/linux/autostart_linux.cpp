#include <fstream>
#include <string>
#include <system_error>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace quor::platform {
namespace {

std::optional<std::filesystem::path> EntryPath() {
  auto config = GetKnownFolder(KnownFolder::RoamingAppData);
  if (!config) return std::nullopt;
  return *config / "autostart" / "QuorBackdrop.desktop";
}

// An Exec argument per the desktop entry format: quoted, with ", `, $ and \ escaped, and
// then every backslash doubled again because the value itself is an escaped string.
std::string QuoteExecArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would start a field code
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

bool IsAutostartEnabled() {
  const auto path = EntryPath();
  if (!path) return false;
  std::ifstream file(*path);
  if (!file) return false;
  std::string line;
  bool hasExec = false;
  while (std::getline(file, line)) {
    if (line.rfind("Exec=", 0) == 0 && line.size() > 5) hasExec = true;
    if (line == "Hidden=true") return false;  // how desktops mark an entry switched off
  }
  return hasExec;
}

bool EnableAutostart() {
  const auto path = EntryPath();
  const auto executable = GetExecutablePath();
  if (!path || executable.empty()) return false;
  // A line break in the path would end the Exec line and start another key.
  for (unsigned char c : executable.string()) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return false;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quor Live Wallpaper\n"
      "Exec=" + QuoteExecArgument(executable.string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomically(*path, entry, FileMode::Text);
}

bool DisableAutostart() {
  const auto path = EntryPath();
  if (!path) return false;
  std::error_code error;
  return std::filesystem::remove(*path, error) && !error;
}

}  // namespace quor::platform
