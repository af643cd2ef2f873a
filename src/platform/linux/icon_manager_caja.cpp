// MATE's desktop (caja): GSettings org.mate.background, picture-filename and picture-options,
// through the gsettings tool (the same settings store caja follows). "spanned" lays one
// picture over the whole virtual screen, as ours is.
#include <regex>

#include "common/debug_log.h"
#include "platform/linux/icon_manager_backends.h"

namespace quor::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 5s;  // the settings service may have to start
constexpr const char* kManager = "caja";
constexpr const char* kSchema = "org.mate.background";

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

class CajaBackground final : public IconManagerBackground {
 public:
  explicit CajaBackground(fs::path keptFile) : keptFile_(std::move(keptFile)) {}

  PictureSpan Span() const override { return PictureSpan::WholeScreen; }

  bool Show(const std::vector<MonitorPicture>& pictures) override {
    if (pictures.empty()) return false;
    if (FindTool("gsettings").empty()) {
      DebugLogF("gsettings is not installed: the picture cannot be shown behind caja's icons\n");
      return false;
    }
    if (!KeepUserValues(keptFile_, kManager, json::object(), {"picture-filename", "picture-options"},
                        [](const std::string& key) { return Gsettings({"get", kSchema, key}); })) {
      return false;
    }
    const bool ok = Gsettings({"set", kSchema, "picture-options", "'spanned'"}).has_value() &&
                    Gsettings({"set", kSchema, "picture-filename", Quoted(pictures.front().file.string())}).has_value();
    if (!ok) DebugLogF("MATE's background setting could not be changed\n");
    return ok;
  }

 private:
  fs::path keptFile_;
};

}  // namespace

std::unique_ptr<IconManagerBackground> CajaSetting(const fs::path& keptFile) {
  return std::make_unique<CajaBackground>(keptFile);
}

bool RestoreCaja(const json& kept) {
  if (FindTool("gsettings").empty()) return false;
  bool ok = true;
  for (const char* key : {"picture-filename", "picture-options"}) {
    if (!kept["values"].contains(key)) continue;
    const json& value = kept["values"][key];
    if (value.is_string() && StringValue(value.get<std::string>())) {
      ok = Gsettings({"set", kSchema, key, value.get<std::string>()}).has_value() && ok;
    } else if (value.is_null()) {
      ok = Gsettings({"reset", kSchema, key}).has_value() && ok;
    }
  }
  return ok;
}

}  // namespace quor::platform::linux_desktop
