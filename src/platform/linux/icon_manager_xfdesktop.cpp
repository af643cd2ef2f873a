// Icon managers' own background settings. xfdesktop: the xfconf channel "xfce4-desktop",
// /backdrop/screen0/monitor<NAME>/workspace<N>/{last-image,image-style}, set through
// xfconf-query (xfdesktop follows the channel at once).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "platform/files.h"
#include "platform/linux/icon_manager.h"

extern char** environ;

namespace quor::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 5s;  // one xfconf-query: the settings daemon may have to start
constexpr std::size_t kKeptFileBound = 1024 * 1024;
constexpr std::size_t kMostProperties = 4096;  // of the channel's listing we look at
constexpr const char* kChannel = "xfce4-desktop";
constexpr const char* kXfdesktop = "xfdesktop";

// Monitor and property names go into argument vectors only, yet a name that is not plain
// is no monitor of ours and is left alone.
bool PlainName(const std::string& name) {
  return !name.empty() && name.size() <= 128 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '/'; });
}

// "/backdrop/screen0/monitor<NAME>/workspace<N>/<key>" → NAME, or empty.
std::string MonitorOfProperty(const std::string& property, const std::string& key) {
  static const std::string prefix = "/backdrop/screen0/monitor";
  if (!property.starts_with(prefix) || !property.ends_with("/" + key)) return {};
  const std::string middle = property.substr(prefix.size(), property.size() - prefix.size() - key.size() - 1);
  const auto slash = middle.find("/workspace");
  if (slash == std::string::npos) return {};
  const std::string workspace = middle.substr(slash + 10);
  if (workspace.empty() || workspace.size() > 4 || workspace.find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  return middle.substr(0, slash);
}

std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class XfconfChannel {
 public:
  explicit XfconfChannel(fs::path tool) : tool_(std::move(tool)) {}

  bool available() const { return !tool_.empty(); }

  std::vector<std::string> List() const {
    std::vector<std::string> names;
    const auto output = Run({"-c", kChannel, "-l"});
    if (!output) return names;
    std::size_t start = 0;
    while (start < output->size() && names.size() < kMostProperties) {
      auto end = output->find('\n', start);
      if (end == std::string::npos) end = output->size();
      names.push_back(output->substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
  // Nothing when the property is not set.
  std::optional<std::string> Get(const std::string& property) const {
    auto value = Run({"-c", kChannel, "-p", property});
    if (!value) return std::nullopt;
    return TrimLineEnd(std::move(*value));
  }
  bool SetString(const std::string& property, const std::string& value) const {
    return Run({"-c", kChannel, "-p", property, "-n", "-t", "string", "-s", value}).has_value() ||
           Run({"-c", kChannel, "-p", property, "-s", value}).has_value();
  }
  bool SetInt(const std::string& property, int value) const {
    const std::string text = std::to_string(value);
    return Run({"-c", kChannel, "-p", property, "-n", "-t", "int", "-s", text}).has_value() ||
           Run({"-c", kChannel, "-p", property, "-s", text}).has_value();
  }
  // Back as it was: its old value (the property keeps its type), or no property at all.
  bool Put(const std::string& property, const std::optional<std::string>& value) const {
    if (value) {
      // Made anew with its type when it went meanwhile.
      const char* type = property.ends_with("/image-style") ? "int" : "string";
      return Run({"-c", kChannel, "-p", property, "-s", *value}).has_value() ||
             Run({"-c", kChannel, "-p", property, "-n", "-t", type, "-s", *value}).has_value();
    }
    Run({"-c", kChannel, "-p", property, "-r"});
    return !Get(property).has_value();
  }

 private:
  std::optional<std::string> Run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), tool_.string());
    return RunTool(arguments, kToolLimit);
  }
  fs::path tool_;
};

// The kept file: {"manager": "xfdesktop", "values": {property: old value or null}}.
std::optional<json> ReadKept(const fs::path& file) {
  const FileContents contents = ReadRegularFile(file, kKeptFileBound);
  if (!contents.bytes) return std::nullopt;
  ParsedJson parsed = ParseOutsideJson(*contents.bytes);
  if (!parsed.ok() || !parsed.value.is_object()) return json::object();  // unreadable: nothing to put back
  return std::move(parsed.value);
}

class XfdesktopBackground final : public IconManagerBackground {
 public:
  explicit XfdesktopBackground(fs::path keptFile) : keptFile_(std::move(keptFile)), channel_(FindTool("xfconf-query")) {}

  bool Show(const std::vector<MonitorPicture>& pictures) override {
    if (!channel_.available()) {
      DebugLogF("xfconf-query is not installed: the picture cannot be shown behind xfdesktop's icons\n");
      return false;
    }
    // Every workspace of each monitor: the settings there, and workspaces 0 to 3 that a
    // freshly started xfdesktop makes (a single-workspace setting reads one of them).
    std::set<std::string> properties;
    std::map<std::string, const MonitorPicture*> byMonitor;
    for (const auto& picture : pictures) {
      if (PlainName(picture.monitor)) byMonitor[picture.monitor] = &picture;
    }
    if (byMonitor.empty()) return false;
    for (const auto& property : channel_.List()) {
      const std::string monitor = MonitorOfProperty(property, "last-image");
      if (byMonitor.contains(monitor)) properties.insert(property.substr(0, property.size() - 11));
    }
    for (const auto& [monitor, picture] : byMonitor) {
      for (int workspace = 0; workspace < 4; ++workspace) {
        properties.insert("/backdrop/screen0/monitor" + monitor + "/workspace" + std::to_string(workspace));
      }
    }
    if (!KeepUserValues(properties)) return false;
    bool ok = true;
    for (const auto& base : properties) {
      const std::string monitor = MonitorOfProperty(base + "/last-image", "last-image");
      const auto found = byMonitor.find(monitor);
      if (found == byMonitor.end()) continue;
      // Stretched: the picture is already the monitor's size.
      ok = channel_.SetInt(base + "/image-style", 3) && ok;
      ok = channel_.SetString(base + "/last-image", found->second->file.string()) && ok;
    }
    if (!ok) DebugLogF("xfdesktop's background setting could not be changed everywhere\n");
    return ok;
  }

 private:
  // Writes the user's values of every property we are about to change into the kept file,
  // once: values already kept (ours may be shown now) are never overwritten.
  bool KeepUserValues(const std::set<std::string>& bases) {
    json kept;
    if (const auto existing = ReadKept(keptFile_); existing && existing->value("manager", "") == kXfdesktop &&
                                                   existing->contains("values") && (*existing)["values"].is_object()) {
      kept = *existing;
    } else if (existing && !existing->empty()) {
      // Another icon manager's values wait there: they are put back first.
      if (!RestoreKeptBackground(keptFile_)) return false;
    }
    if (kept.is_null()) kept = {{"manager", kXfdesktop}, {"values", json::object()}};
    bool added = false;
    for (const auto& base : bases) {
      for (const char* key : {"/last-image", "/image-style"}) {
        const std::string property = base + key;
        if (kept["values"].contains(property)) continue;
        const auto value = channel_.Get(property);
        kept["values"][property] = value ? json(*value) : json(nullptr);
        added = true;
      }
    }
    if (!added) return true;
    std::error_code error;
    fs::create_directories(keptFile_.parent_path(), error);
    if (!WriteFileAtomically(keptFile_, kept.dump(1), FileMode::Binary)) {
      DebugLogF("Couldn't keep xfdesktop's background setting in {}: it is left unchanged\n", keptFile_.string());
      return false;
    }
    return true;
  }

  fs::path keptFile_;
  XfconfChannel channel_;
};

}  // namespace

fs::path FindTool(const std::string& name) {
  std::string path = "/usr/bin";
  if (const char* value = std::getenv("PATH"); value != nullptr && std::strlen(value) < 8192) path = value;
  std::size_t start = 0;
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

std::optional<std::string> RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                   std::size_t maxOutput) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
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
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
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
    if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool closed its output: it is ending
    if (output.size() + static_cast<std::size_t>(n) > maxOutput) {
      tooMuch = true;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  bool ended = false;
  while (!ended && !tooMuch && std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      ended = done == pid;
      if (!ended) return std::nullopt;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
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

std::unique_ptr<IconManagerBackground> BackgroundSettingOf(const std::string& windowClass,
                                                           const fs::path& keptFile) {
  if (windowClass == "Xfdesktop") return std::make_unique<XfdesktopBackground>(keptFile);
  return nullptr;
}

bool RestoreKeptBackground(const fs::path& keptFile) {
  const auto kept = ReadKept(keptFile);
  if (!kept) return true;  // nothing kept
  std::error_code error;
  if (kept->value("manager", "") != kXfdesktop || !kept->contains("values") || !(*kept)["values"].is_object()) {
    DebugLogF("The kept desktop background {} names nothing we can put back; removed\n", keptFile.string());
    fs::remove(keptFile, error);
    return true;
  }
  const XfconfChannel channel(FindTool("xfconf-query"));
  if (!channel.available()) return false;
  bool ok = true;
  for (const auto& [property, value] : (*kept)["values"].items()) {
    // Only the settings this program changes: a kept file is outside input too.
    if (MonitorOfProperty(property, "last-image").empty() && MonitorOfProperty(property, "image-style").empty()) {
      continue;
    }
    if (!value.is_null() && !value.is_string()) continue;
    ok = channel.Put(property, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt) &&
         ok;
  }
  if (!ok) {
    DebugLogF("xfdesktop's own background could not be put back yet; kept in {}\n", keptFile.string());
    return false;
  }
  fs::remove(keptFile, error);
  DebugLogF("xfdesktop's own background is back\n");
  return true;
}

std::vector<std::uint8_t> EncodeBmp(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
  const std::size_t rowBytes = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  const std::size_t imageBytes = rowBytes * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> file(54 + imageBytes, 0);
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
  file[26] = 1;
  file[28] = 24;
  put32(34, static_cast<std::uint32_t>(imageBytes));
  for (int y = 0; y < height; ++y) {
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
