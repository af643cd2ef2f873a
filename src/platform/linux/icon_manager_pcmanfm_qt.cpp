// pcmanfm-qt's desktop (LXQt): its running instance takes "--set-wallpaper FILE
// --wallpaper-mode MODE" from a second start of the program; the user's own values are in its
// configuration, <config>/pcmanfm-qt/<profile>/settings.conf, [Desktop] Wallpaper= and
// WallpaperMode=. It has no mode that spans monitors: each shows the same picture. While it
// runs, its option never takes its "no picture" mode back (the mode it compares with is the
// one it read at its start): see RestorePcmanfmQt.
#include <cstdio>
#include <cstdlib>

#include "common/debug_log.h"
#include "platform/files.h"
#include "platform/linux/icon_manager_backends.h"

namespace quor::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 5s;
constexpr std::size_t kConfigBound = 1024 * 1024;
constexpr const char* kManager = "pcmanfm-qt";
constexpr const char* kSection = "[Desktop]";

struct Place {
  std::string profile = "default";
  fs::path config;  // settings.conf
};

// Where the instance that shows the desktop reads its settings: its profile from its command
// line, its configuration folder from its environment (ours when it is not known).
Place PlaceOf(int owner) {
  Place place;
  const auto arguments = CommandLineOf(owner);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if ((argument == "-p" || argument == "--profile") && i + 1 < arguments.size()) {
      place.profile = arguments[i + 1];
    } else if (argument.starts_with("--profile=")) {
      place.profile = argument.substr(10);
    }
  }
  const auto variable = [&](const char* name) -> std::optional<std::string> {
    if (owner > 0) return EnvironmentOf(owner, name);
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  fs::path home;
  if (const auto configHome = variable("XDG_CONFIG_HOME"); configHome && fs::path(*configHome).is_absolute()) {
    home = *configHome;
  } else if (const auto userHome = variable("HOME"); userHome && fs::path(*userHome).is_absolute()) {
    home = fs::path(*userHome) / ".config";
  }
  if (!home.empty() && PlainName(place.profile)) place.config = home / kManager / place.profile / "settings.conf";
  return place;
}

// The raw text after "KEY=" in the [Desktop] section; nothing when the key is not there.
std::optional<std::string> ReadKey(const fs::path& config, const std::string& key) {
  const FileContents contents = ReadRegularFile(config, kConfigBound);
  if (!contents.bytes) return std::nullopt;
  bool inSection = false;
  std::size_t start = 0;
  const std::string& text = *contents.bytes;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.starts_with("[")) {
      inSection = line == kSection;
    } else if (inSection && line.starts_with(key + "=")) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// The [Desktop] keys set to the raw `values` (null: the key goes), the rest of the file as it
// was; written atomically. Used only while pcmanfm-qt does not run, as it would write its own
// values over ours when it ends.
bool WriteKeys(const fs::path& config, const json& values) {
  const FileContents contents = ReadRegularFile(config, kConfigBound);
  if (!contents.bytes) return contents.error == ReadError::Missing;  // nothing to put back into
  std::string out;
  bool inSection = false, sectionSeen = false;
  json left = values;
  const auto flush = [&] {
    for (const auto& [key, value] : left.items()) {
      if (value.is_string()) out += key + "=" + value.get<std::string>() + "\n";
    }
    left = json::object();
  };
  std::size_t start = 0;
  const std::string& text = *contents.bytes;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("[")) {
      if (inSection) flush();
      inSection = line == kSection || line == std::string(kSection) + "\r";
      sectionSeen = sectionSeen || inSection;
    } else if (inSection) {
      const auto equals = line.find('=');
      const std::string key = equals == std::string::npos ? std::string() : line.substr(0, equals);
      if (!key.empty() && values.contains(key)) {
        if (left.contains(key) && left[key].is_string()) out += key + "=" + left[key].get<std::string>() + "\n";
        left.erase(key);
        continue;
      }
    }
    out += line + "\n";
  }
  if (inSection) flush();
  if (!sectionSeen && !left.empty()) {
    out += std::string(kSection) + "\n";
    flush();
  }
  return WriteFileAtomically(config, out, FileMode::Binary);
}

std::optional<std::string> Run(const std::string& profile, std::vector<std::string> arguments) {
  const fs::path tool = FindTool(kManager);
  if (tool.empty()) return std::nullopt;
  arguments.insert(arguments.begin(), {tool.string(), "--profile", profile});
  return RunTool(arguments, kToolLimit);
}

class PcmanfmQtBackground final : public IconManagerBackground {
 public:
  PcmanfmQtBackground(fs::path keptFile, Place place) : keptFile_(std::move(keptFile)), place_(std::move(place)) {}

  PictureSpan Span() const override { return PictureSpan::SameOnEach; }

  bool Show(const std::vector<MonitorPicture>& pictures) override {
    if (pictures.empty() || place_.config.empty()) return false;
    const json about = {{"profile", place_.profile}, {"config", place_.config.string()}};
    if (!KeepUserValues(keptFile_, kManager, about, {"Wallpaper", "WallpaperMode"},
                        [this](const std::string& key) { return ReadKey(place_.config, key); })) {
      return false;
    }
    // Stretched: the picture is already the monitor's size.
    if (!Run(place_.profile, {"--set-wallpaper", pictures.front().file.string(), "--wallpaper-mode", "stretch"})) {
      DebugLogF("pcmanfm-qt did not take the picture\n");
      return false;
    }
    return true;
  }

 private:
  fs::path keptFile_;
  Place place_;
};

// A kept value as pcmanfm-qt's own option takes it: its configuration quotes a value with
// surrounding spaces or commas and escapes others; those we leave to the file.
std::optional<std::string> PlainValue(const json& value) {
  if (!value.is_string()) return std::string();
  std::string text = value.get<std::string>();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.find_first_of("\\\"") != std::string::npos) return std::nullopt;
  return text;
}

// A small picture of one colour ("#rrggbb"), stretched over the screen by pcmanfm-qt.
bool WriteColourPicture(const fs::path& file, const std::string& rgb) {
  unsigned red = 0, green = 0, blue = 0;
  if (rgb.size() != 7 || rgb[0] != '#' || std::sscanf(rgb.c_str() + 1, "%2x%2x%2x", &red, &green, &blue) != 3) {
    red = green = blue = 0;
  }
  constexpr int kSide = 8;
  std::vector<std::uint8_t> pixels(kSide * kSide * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<std::uint8_t>(blue);
    pixels[i + 1] = static_cast<std::uint8_t>(green);
    pixels[i + 2] = static_cast<std::uint8_t>(red);
  }
  const auto bmp = EncodeBmp(pixels.data(), kSide, kSide, kSide * 4);
  return WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()),
                             FileMode::Binary);
}

}  // namespace

std::unique_ptr<IconManagerBackground> PcmanfmQtSetting(const fs::path& keptFile, int owner) {
  Place place = PlaceOf(owner);
  if (place.config.empty()) return nullptr;
  return std::make_unique<PcmanfmQtBackground>(keptFile, std::move(place));
}

bool RestorePcmanfmQt(const json& kept, const fs::path& keptFile) {
  const std::string profile = kept.value("profile", "");
  const fs::path config = kept.value("config", "");
  // A kept file is outside input too: only a pcmanfm-qt settings file of that profile.
  if (!PlainName(profile) || !config.is_absolute() || config.filename() != "settings.conf" ||
      config.parent_path().filename() != profile || config.parent_path().parent_path().filename() != kManager) {
    return true;  // nothing we may put back
  }
  json values = json::object();
  for (const char* key : {"Wallpaper", "WallpaperMode"}) {
    const json& value = kept["values"].contains(key) ? kept["values"][key] : json(nullptr);
    if (!value.is_null() && !value.is_string()) return true;
    const bool plainLine = !value.is_string() || value.get<std::string>().find_first_of("\r\n") == std::string::npos;
    if (!plainLine) return true;
    values[key] = value;
  }
  if (ProcessRunning(kManager)) {
    // While it runs, pcmanfm-qt takes a picture and a mode from its option, but never its
    // "no picture" mode back: a user without a picture gets one of their background colour.
    // Its settings file then gets the user's own values, which it reads at its next start.
    const auto picture = PlainValue(values["Wallpaper"]);
    const auto mode = PlainValue(values["WallpaperMode"]);
    std::error_code error;
    std::vector<std::string> arguments;
    if (picture && mode && !picture->empty() && !mode->empty() && *mode != "none" && fs::is_regular_file(*picture, error)) {
      arguments = {"--set-wallpaper", *picture, "--wallpaper-mode", *mode};
    } else {
      const fs::path colour = keptFile.parent_path() / "pcmanfm-qt background colour.bmp";
      const std::string rgb = ReadKey(config, "BgColor").value_or("#000000");
      if (!WriteColourPicture(colour, rgb)) return false;
      arguments = {"--set-wallpaper", colour.string(), "--wallpaper-mode", "stretch"};
    }
    if (!Run(profile, arguments)) return false;
  }
  return WriteKeys(config, values);
}

}  // namespace quor::platform::linux_desktop
