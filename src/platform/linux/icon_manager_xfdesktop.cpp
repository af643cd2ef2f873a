// Icon managers' own background settings. xfdesktop: the xfconf channel "xfce4-desktop",
// /backdrop/screen0/monitor<NAME>/workspace<N>/{last-image,image-style}, set through
// xfconf-query (xfdesktop follows the channel at once).
#include <map>
#include <set>

#include "common/debug_log.h"
#include "platform/linux/icon_manager_backends.h"

namespace quor::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 5s;  // one xfconf-query: the settings daemon may have to start
constexpr std::size_t kMostProperties = 4096;  // of the channel's listing we look at
constexpr const char* kChannel = "xfce4-desktop";
constexpr const char* kXfdesktop = "xfdesktop";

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
  // The user's values of every property we are about to change, kept once.
  bool KeepUserValues(const std::set<std::string>& bases) {
    std::vector<std::string> properties;
    for (const auto& base : bases) {
      properties.push_back(base + "/last-image");
      properties.push_back(base + "/image-style");
    }
    return linux_desktop::KeepUserValues(keptFile_, kXfdesktop, json::object(), properties,
                                         [this](const std::string& property) { return channel_.Get(property); });
  }

  fs::path keptFile_;
  XfconfChannel channel_;
};

}  // namespace

std::unique_ptr<IconManagerBackground> XfdesktopSetting(const fs::path& keptFile) {
  return std::make_unique<XfdesktopBackground>(keptFile);
}

bool RestoreXfdesktop(const json& kept) {
  const XfconfChannel channel(FindTool("xfconf-query"));
  if (!channel.available()) return false;
  bool ok = true;
  for (const auto& [property, value] : kept["values"].items()) {
    // Only the settings this program changes: a kept file is outside input too.
    if (MonitorOfProperty(property, "last-image").empty() && MonitorOfProperty(property, "image-style").empty()) {
      continue;
    }
    if (!value.is_null() && !value.is_string()) continue;
    ok = channel.Put(property, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt) &&
         ok;
  }
  return ok;
}

}  // namespace quor::platform::linux_desktop
