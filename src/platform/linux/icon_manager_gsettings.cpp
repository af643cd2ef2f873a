// Desktops whose background is a GSettings schema, through the gsettings tool (the same
// settings store the desktop follows): MATE's caja (org.mate.background, a file name) and
// GNOME (org.gnome.desktop.background, a file URI for the light and the dark style).
// "spanned" lays one picture over the whole virtual screen, as ours is.
#include <regex>

#include "common/debug_log.h"
#include "platform/linux/icon_manager_backends.h"

namespace quor::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 5s;  // the settings service may have to start

struct Schema {
  const char* manager;  // as the kept file names it
  const char* id;
  std::vector<std::string> pictureKeys;
  bool uri;  // the picture keys take a file URI, not a file name
  // Keys an older release of the desktop lacks: not having them is no failure.
  std::vector<std::string> optionalKeys;
};

const Schema kMate{"caja", "org.mate.background", {"picture-filename"}, false, {}};
const Schema kGnome{"gnome", "org.gnome.desktop.background", {"picture-uri", "picture-uri-dark"}, true, {"picture-uri-dark"}};
constexpr const char* kOptionsKey = "picture-options";

std::optional<std::string> Gsettings(std::vector<std::string> arguments) {
  const fs::path tool = FindTool("gsettings");
  if (tool.empty()) return std::nullopt;
  arguments.insert(arguments.begin(), tool.string());
  auto output = RunTool(arguments, kToolLimit);
  if (output) {
    while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) output->pop_back();
  }
  return output;
}

// A string as GSettings' text form writes it.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// A kept value is outside input: only a single string in GSettings' text form goes back.
bool StringValue(const std::string& text) {
  static const std::regex form(R"('([^'\\\n]|\\.)*'|"([^"\\\n]|\\.)*")");
  return text.size() <= 8192 && std::regex_match(text, form);
}

bool Optional(const Schema& schema, const std::string& key) {
  return std::find(schema.optionalKeys.begin(), schema.optionalKeys.end(), key) != schema.optionalKeys.end();
}

std::vector<std::string> KeysOf(const Schema& schema) {
  std::vector<std::string> keys = schema.pictureKeys;
  keys.push_back(kOptionsKey);
  return keys;
}

class GsettingsBackground final : public IconManagerBackground {
 public:
  GsettingsBackground(const Schema& schema, fs::path keptFile) : schema_(schema), keptFile_(std::move(keptFile)) {}

  PictureSpan Span() const override { return PictureSpan::WholeScreen; }

  bool Show(const std::vector<MonitorPicture>& pictures) override {
    if (pictures.empty()) return false;
    if (FindTool("gsettings").empty()) {
      DebugLogF("gsettings is not installed: the picture cannot be shown through {}'s background\n", schema_.manager);
      return false;
    }
    if (!KeepUserValues(keptFile_, schema_.manager, json::object(), KeysOf(schema_),
                        [&](const std::string& key) { return Gsettings({"get", schema_.id, key}); })) {
      return false;
    }
    const std::string file = pictures.front().file.string();
    const std::string value = Quoted(schema_.uri ? FileUri(file) : file);
    bool ok = Gsettings({"set", schema_.id, kOptionsKey, "'spanned'"}).has_value();
    for (const auto& key : schema_.pictureKeys) {
      ok = ok && (Gsettings({"set", schema_.id, key, value}).has_value() || Optional(schema_, key));
    }
    if (!ok) DebugLogF("The background setting {} could not be changed\n", schema_.id);
    return ok;
  }

 private:
  const Schema& schema_;
  fs::path keptFile_;
};

bool Restore(const Schema& schema, const json& kept) {
  if (FindTool("gsettings").empty()) return false;
  bool ok = true;
  for (const auto& key : KeysOf(schema)) {
    if (!kept["values"].contains(key)) continue;
    const json& value = kept["values"][key];
    bool done = true;
    if (value.is_string() && StringValue(value.get<std::string>())) {
      done = Gsettings({"set", schema.id, key, value.get<std::string>()}).has_value();
    } else if (value.is_null()) {
      done = Gsettings({"reset", schema.id, key}).has_value();
    }
    ok = (done || Optional(schema, key)) && ok;
  }
  return ok;
}

}  // namespace

std::string FileUri(const std::string& path) {
  // RFC 3986: everything but unreserved characters and the separators is escaped.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri;
}

std::unique_ptr<IconManagerBackground> CajaSetting(const fs::path& keptFile) {
  return std::make_unique<GsettingsBackground>(kMate, keptFile);
}
bool RestoreCaja(const json& kept) { return Restore(kMate, kept); }

std::unique_ptr<IconManagerBackground> GnomeSetting(const fs::path& keptFile) {
  return std::make_unique<GsettingsBackground>(kGnome, keptFile);
}
bool RestoreGnome(const json& kept) { return Restore(kGnome, kept); }

bool GnomeSettingAvailable() {
  return !FindTool("gsettings").empty() && Gsettings({"get", kGnome.id, kOptionsKey}).has_value();
}

}  // namespace quor::platform::linux_desktop
