// Icon managers: running their tools, the kept file of the user's own background, and which
// manager a desktop window belongs to. The managers themselves: icon_manager_<name>.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "platform/files.h"
#include "platform/linux/icon_manager_backends.h"
#include "platform/system_state.h"

// Handed to posix_spawn in RunTool, so tools get this process's environment.
extern char** environ;

namespace quor::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kKeptFileBound = 1024 * 1024;
constexpr std::size_t kProcFileBound = 256 * 1024;

// /proc/<pid>/<what> of a process of this user, split at NULs.
std::vector<std::string> ProcStrings(int process, const char* what) {
  std::vector<std::string> items;
  if (process <= 0) return items;
  const fs::path file = fs::path("/proc") / std::to_string(process) / what;
  struct stat info {};
  // Another user's process, or one that has ended, gives an empty list.
  if (::stat(file.c_str(), &info) != 0 || info.st_uid != ::getuid()) return items;
  // /proc's files claim no size: read as a stream, bounded.
  std::ifstream in(file, std::ios::binary);
  std::string text(kProcFileBound, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer puts the stream in a failed state, but gcount still tells how
  // much arrived.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  std::size_t start = 0;
  // Each string ends in NUL, so "a", NUL, "b", NUL gives two items and no empty third. An empty
  // argument between two NULs is kept, which preserves argument positions.
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

// "HDMI-1" passes; "HDMI 1", an empty name and anything over 128 bytes don't.
bool PlainName(const std::string& name) {
  return !name.empty() && name.size() <= 128 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '/'; });
}

// The two kinds of nothing matter to callers: nullopt makes RestoreKeptBackground return at once,
// while an empty object makes it remove the file and lets KeepUserValues write over it.
std::optional<json> ReadKept(const fs::path& file) {
  const FileContents contents = ReadRegularFile(file, kKeptFileBound);
  if (!contents.bytes) return std::nullopt;
  ParsedJson parsed = ParseOutsideJson(*contents.bytes);
  if (!parsed.ok() || !parsed.value.is_object()) return json::object();
  return std::move(parsed.value);
}

// Must succeed before the manager's settings are changed, since afterwards `current` would return
// our picture as the user's value.
bool KeepUserValues(const fs::path& keptFile, const std::string& manager, const json& about,
                    const std::vector<std::string>& keys,
                    const std::function<std::optional<std::string>(const std::string&)>& current) {
  json kept;
  // A file of the same manager with usable values is extended. Other non-empty content is put back
  // first, and if that fails nothing is overwritten, so those values aren't lost.
  if (const auto existing = ReadKept(keptFile); existing && existing->value("manager", "") == manager &&
                                                 existing->contains("values") && (*existing)["values"].is_object()) {
    kept = *existing;
  } else if (existing && !existing->empty()) {
    if (!RestoreKeptBackground(keptFile)) return false;
  }
  // Still null unless an existing file was taken over. The manager and values entries are set
  // after `about` is copied, so they win over entries of the same name there.
  if (kept.is_null()) {
    kept = about.is_object() ? about : json::object();
    kept["manager"] = manager;
    kept["values"] = json::object();
  }
  bool added = false;
  for (const auto& key : keys) {
    if (kept["values"].contains(key)) continue;
    const auto value = current(key);
    // Null records that the key was not set, which is different from an empty string.
    kept["values"][key] = value ? json(*value) : json(nullptr);
    added = true;
  }
  // With every key kept already, the file isn't written again.
  if (!added) return true;
  std::error_code error;
  // The error is not looked at: if the folder is missing, the write below fails and reports it.
  fs::create_directories(keptFile.parent_path(), error);
  if (!WriteFileAtomically(keptFile, kept.dump(1), FileMode::Binary)) {
    DebugLogF("Couldn't keep {}'s background setting in {}: it is left unchanged\n", manager, keptFile.string());
    return false;
  }
  return true;
}

std::vector<std::string> CommandLineOf(int process) { return ProcStrings(process, "cmdline"); }

std::optional<std::string> EnvironmentOf(int process, const std::string& name) {
  for (const auto& entry : ProcStrings(process, "environ")) {
    // The '=' must follow the name directly, so looking for DISPLAY doesn't match DISPLAYX=1. A
    // variable set to nothing gives an empty string, not nullopt.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool ProcessRunning(const std::string& name) {
  const auto names = RunningProgramNames(true);
  // The name is cut the same way before comparing: gnome-session-binary is looked up as
  // gnome-session-b.
  return std::find(names.begin(), names.end(), name.substr(0, 15)) != names.end();  // Linux keeps 15 bytes
}

fs::path FindTool(const std::string& name) {
  // Also used when PATH is unset or 8192 bytes or longer.
  std::string path = "/usr/bin";
  if (const char* value = std::getenv("PATH"); value != nullptr && std::strlen(value) < 8192) path = value;
  std::size_t start = 0;
  // The first match in PATH order wins. An empty entry is not absolute and is skipped; start ends
  // up one past the length, which stops the loop.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const fs::path folder = path.substr(start, end - start);
    // Only absolute folders: a relative one would depend on where we were started.
    if (folder.is_absolute() && ::access((folder / name).c_str(), X_OK) == 0) return folder / name;
    start = end + 1;
  }
  return ::access(("/usr/bin/" + name).c_str(), X_OK) == 0 ? fs::path("/usr/bin") / name : fs::path();
}

// Reads the output first and waits for the exit second, because a tool that fills the pipe would
// block and never end. One deadline covers both phases.
std::optional<std::string> RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                   std::size_t maxOutput) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; the dup2 below makes the
  // tool's own copy without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The spawn call wants writable char pointers, so they point into this copy, which must not
  // change until the call returns.
  std::vector<std::string> arguments(argv);
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Only 0-2 reach the tool, as for every process the program starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals pass through exec. The tool gets an empty mask and default
  // actions, even where this process ignores a signal such as SIGPIPE.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Our copy of the write end is closed by now; while it stayed open, the read below would never
  // see the end of the output.
  if (pid <= 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  bool tooMuch = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd entry{fds[0], POLLIN, 0};
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0, which would make poll return at once and spin.
    // Time-outs and interruptions go back to the deadline check.
    if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool closed its output: it is ending
    // Exactly maxOutput bytes are accepted; one more discards the whole output instead of
    // returning a cut one.
    if (output.size() + static_cast<std::size_t>(n) > maxOutput) {
      tooMuch = true;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  bool ended = false;
  // A tool may close its output and go on running, so its exit is polled for up to the same
  // deadline.
  while (!ended && !tooMuch && std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      ended = done == pid;
      // Without an exit status success can't be told, and the pid may no longer be our child, so
      // nothing is killed.
      if (!ended) return std::nullopt;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Once the tool is killed, the blocking wait collects it so that no zombie stays behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (tooMuch) {
      DebugLogF("{} said more than we read and was ended\n", argv[0]);
    } else {
      DebugLogF("{} took longer than {} ms and was ended\n", argv[0], limit.count());
    }
    return std::nullopt;
  }
  if (tooMuch || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// The class must match exactly, including case. The owner matters to pcmanfm-qt alone.
std::unique_ptr<IconManagerBackground> BackgroundSettingOf(const std::string& windowClass, const fs::path& keptFile,
                                                           int owner) {
  if (windowClass == "Xfdesktop") return XfdesktopSetting(keptFile);
  if (windowClass == "pcmanfm-qt") return PcmanfmQtSetting(keptFile, owner);
  if (windowClass == "Caja") return CajaSetting(keptFile);
  return nullptr;
}

// The file is removed only after the manager's restore succeeded, so a failed attempt can be
// repeated.
bool RestoreKeptBackground(const fs::path& keptFile) {
  const auto kept = ReadKept(keptFile);
  if (!kept) return true;  // nothing kept
  std::string manager = kept->value("manager", "");
  bool done = true;
  // Without a values object there is nothing to restore; clearing the name leads to the last
  // branch, which lets the file be removed.
  if (!kept->contains("values") || !(*kept)["values"].is_object()) {
    manager.clear();
  }
  if (manager == "xfdesktop") {
    done = RestoreXfdesktop(*kept);
  } else if (manager == "pcmanfm-qt") {
    done = RestorePcmanfmQt(*kept, keptFile);
  } else if (manager == "gnome") {
    done = RestoreGnome(*kept);
  } else if (manager == "caja") {
    done = RestoreCaja(*kept);
  } else {
    DebugLogF("The kept desktop background {} names nothing we can put back; removed\n", keptFile.string());
  }
  if (!done) {
    DebugLogF("{}'s own background could not be put back yet; kept in {}\n", manager, keptFile.string());
    return false;
  }
  std::error_code error;
  fs::remove(keptFile, error);
  if (!manager.empty()) DebugLogF("{}'s own background is back\n", manager);
  return true;
}

// Each source pixel is four bytes and its fourth is dropped. Rows must be at least width * 4 bytes
// long and stride bytes apart.
std::vector<std::uint8_t> EncodeBmp(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
  // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 and takes 16, width 4 needs 12
  // and takes 12.
  const std::size_t rowBytes = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  const std::size_t imageBytes = rowBytes * static_cast<std::size_t>(height);
  // 54 is the 14-byte file header plus the 40-byte info header. Zero filling also sets the row
  // padding and the fields not written below, among them compression 0 for plain pixels.
  std::vector<std::uint8_t> file(54 + imageBytes, 0);
  // Writes the lowest byte first, as BMP requires, whatever the machine's own byte order.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<std::uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));  // positive: rows bottom first, as every reader takes
  // One colour plane, then 24 bits a pixel. Both fields are 16 bits wide, and their high bytes
  // stay zero.
  file[26] = 1;
  file[28] = 24;
  put32(34, static_cast<std::uint32_t>(imageBytes));
  for (int y = 0; y < height; ++y) {
    // Flips the picture: with height 3, the first row written is source row 2.
    const std::uint8_t* from = pixels + static_cast<std::size_t>(height - 1 - y) * stride;
    std::uint8_t* to = file.data() + 54 + static_cast<std::size_t>(y) * rowBytes;
    for (int x = 0; x < width; ++x, from += 4, to += 3) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return file;
}

}  // namespace quor::platform::linux_desktop
