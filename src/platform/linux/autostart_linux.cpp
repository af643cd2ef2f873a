#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/debug_log.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/linux/autostart_entry.h"

namespace quor::platform {
namespace {

// An entry is a few lines; anything much larger is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::optional<std::filesystem::path> EntryPath() {
  auto config = GetKnownFolder(KnownFolder::RoamingAppData);
  if (!config) return std::nullopt;
  return *config / "autostart" / "QuorBackdrop.desktop";
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string AutostartExecValue(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.empty()) return {};
  // A line break in the path would end the Exec line and start another key.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return {};
  }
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

std::string AutostartTryExecValue(const std::filesystem::path& program) {
  if (AutostartExecValue(program).empty()) return {};
  const std::string text = program.string();
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      value += "\\\\";
    } else if (text[i] == ' ' && (i == 0 || i + 1 == text.size())) {
      value += "\\s";
    } else {
      value += text[i];
    }
  }
  return value;
}

bool AutostartEntryEnabled(std::string_view text) {
  bool inEntry = false;
  bool hasExec = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inEntry || equals == std::string_view::npos) continue;
    const std::string_view key = Trimmed(line.substr(0, equals));
    const std::string_view value = Trimmed(line.substr(equals + 1));
    if (key == "Exec" && !value.empty()) hasExec = true;
    // How desktops mark an entry switched off (their session settings write these).
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return hasExec;
}

std::filesystem::path ProgramToStart(const std::filesystem::path& running) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = running.string();
  std::error_code error;
  if (text.ends_with(kDeleted) && !std::filesystem::exists(running, error)) {
    return text.substr(0, text.size() - kDeleted.size());
  }
  return running;
}

bool IsAutostartEnabled() {
  const auto path = EntryPath();
  if (!path) return false;
  // Never blocks: the menu asks on the UI thread, and a FIFO in the entry's place must not
  // stall it.
  const FileContents contents = ReadRegularFile(*path, kMaxEntryBytes);
  return contents.bytes && AutostartEntryEnabled(*contents.bytes);
}

namespace {

std::optional<std::string> UserName(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

// A group named after its owner with no other member: the user-private groups of
// distributions that make files group-writable by default.
bool IsPrivateGroupOf(gid_t gid, uid_t owner) {
  const auto name = UserName(owner);
  if (!name) return false;
  std::vector<char> buffer(64 * 1024);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (*name != found->gr_name) return false;
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (*name != *member) return false;
  }
  return true;
}

std::optional<std::string> UnsafePart(const std::filesystem::path& path, uid_t uid) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int code = errno;
    return fmt::format("{} could not be checked ({})", path.string(), std::system_category().message(code));
  }
  if (status.st_uid != 0 && status.st_uid != uid) {
    return fmt::format("{} belongs to another user", path.string());
  }
  // A link's own mode says nothing; the folder holding it is checked as the next part.
  if (S_ISLNK(status.st_mode)) return std::nullopt;
  if (status.st_mode & S_IWOTH) return fmt::format("{} can be changed by every user", path.string());
  if ((status.st_mode & S_IWGRP) && !IsPrivateGroupOf(status.st_gid, status.st_uid)) {
    return fmt::format("{} can be changed by its group", path.string());
  }
  return std::nullopt;
}

std::optional<std::string> UnsafeChain(std::filesystem::path path, uid_t uid) {
  while (true) {
    if (auto reason = UnsafePart(path, uid)) return reason;
    if (path == path.root_path() || !path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

}  // namespace

std::optional<std::string> UnsafeProgramLocation(const std::filesystem::path& program, uid_t uid) {
  if (!program.is_absolute()) return fmt::format("{} is not an absolute path", program.string());
  const auto path = program.lexically_normal();
  if (auto reason = UnsafeChain(path, uid)) return reason;
  // Through links, what is finally started must be as safe as the path that names it.
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path, error);
  if (error) return fmt::format("{} could not be checked ({})", path.string(), error.message());
  if (resolved != path) return UnsafeChain(resolved, uid);
  return std::nullopt;
}

bool EnableAutostartFor(const std::filesystem::path& program) {
  const auto path = EntryPath();
  const std::string exec = AutostartExecValue(program);
  if (!path || exec.empty()) return false;
  // Started at every login: anyone who can swap the program would run code as this user.
  if (const auto reason = UnsafeProgramLocation(program, ::geteuid())) {
    DebugLogF("Not starting on login: {}\n", *reason);
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return false;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quor Live Wallpaper\n"
      "Icon=com.tarvane.QuorLiveWallpaper\n"
      "Exec=" + exec + "\n"
      "TryExec=" + AutostartTryExecValue(program) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomically(*path, entry, FileMode::Text);
}

bool EnableAutostart() {
  // The program that writes the entry is the one to start: an installed program names
  // itself, never a build folder an earlier run came from.
  return EnableAutostartFor(ProgramToStart(GetExecutablePath()));
}

bool DisableAutostart() {
  const auto path = EntryPath();
  if (!path) return false;
  std::error_code error;
  return std::filesystem::remove(*path, error) && !error;
}

}  // namespace quor::platform
