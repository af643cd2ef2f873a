/*
 * Turns a game file on disk into a checked GameFile, or into a sentence saying why it was refused.
 * LoadGameFile runs its checks in order and returns at the first failure, from the size on disk
 * through syntax and fields to the size of the messages built from it. The scene must be settled
 * before the bindings, because SceneParameters decides which binding names are allowed. Nothing is
 * kept between calls apart from the fixed parameter tables.
 */
#include "game_file.h"

#include "bounded_json.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace lw {

namespace {

using nlohmann::json;

constexpr const char* kFormat = "lw-runner-game/1";
// Game files are small documents; anything bigger is not one of ours.
constexpr std::uintmax_t kLargestFile = 1 << 20;
// What one frame may carry (prefix plus payload at most 65536 bytes).
constexpr std::size_t kLargestPayload = 65532;

// The replace handler puts U+FFFD where a string is not valid UTF-8; the default one would throw.
// The wrapper counts toward the size: for type "config" it is 26 bytes, so the defaults may take
// up to 65506 bytes as compact JSON.
std::string PayloadOf(const char* type, const json& value) {
  return json{{"type", type}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The tables are function-local statics, so the returned reference stays valid after the call.
const std::vector<ParameterSpec>& SceneParameters(Scene scene) {
  static const std::vector<ParameterSpec> spectrum = {
      {"background", ParameterKind::Colour}, {"foreground", ParameterKind::Colour},
      {"accent", ParameterKind::Colour},     {"title", ParameterKind::Text},
      {"show_title", ParameterKind::Flag},   {"speed", ParameterKind::Number},
      {"layout", ParameterKind::Text},       {"bars", ParameterKind::Number},
  };
  static const std::vector<ParameterSpec> meters = {
      {"background", ParameterKind::Colour}, {"foreground", ParameterKind::Colour},
      {"accent", ParameterKind::Colour},     {"title", ParameterKind::Text},
      {"show_title", ParameterKind::Flag},   {"speed", ParameterKind::Number},
      {"layout", ParameterKind::Text},
  };
  return scene == Scene::Spectrum ? spectrum : meters;
}

std::variant<GameFile, std::string> LoadGameFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return "cannot read the game file: " + error.message();
  // Checked before reading, so an oversized file is not pulled into memory first. Exactly 1048576
  // bytes still passes.
  if (size > kLargestFile) return std::string("the game file is larger than 1 MiB");
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::string("cannot open the game file");
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};

  json root;
  try {
    root = lw::ParseBoundedJson(text);
  } catch (const std::exception& e) {
    return std::string("the game file is not JSON: ") + e.what();
  }
  if (!root.is_object()) return std::string("the game file must be a JSON object");
  // A missing key yields null, which equals no string, so one comparison refuses both a missing
  // and a wrong format. value() throws on anything but an object, hence the check above.
  if (root.value("format", json()) != kFormat) {
    return std::string("\"format\" must be \"") + kFormat + "\"";
  }

  GameFile game;
  const json& scene = root.value("scene", json());
  if (scene == "spectrum") {
    game.scene = Scene::Spectrum;
  } else if (scene == "meters") {
    game.scene = Scene::Meters;
  } else {
    return std::string("\"scene\" must be \"spectrum\" or \"meters\"");
  }
  if (root.contains("name")) {
    if (!root["name"].is_string()) return std::string("\"name\" must be a string");
    game.name = root["name"].get<std::string>();
  }
  if (!root.contains("definition") || !(root["definition"].is_array() || root["definition"].is_object())) {
    return std::string("\"definition\" must be an array (or object) of configuration entries");
  }
  game.definition = root["definition"];
  if (!root.contains("defaults") || !root["defaults"].is_object()) {
    return std::string("\"defaults\" must be an object of configuration values");
  }
  game.defaults = root["defaults"];

  // Every parameter lives at /<name> unless the file binds it elsewhere.
  const json bindings = root.value("bindings", json::object());
  if (!bindings.is_object()) return std::string("\"bindings\" must be an object");
  const auto& parameters = SceneParameters(game.scene);
  // Not a structured binding: clang 14 (the fuzz build) cannot capture one in the lambda.
  for (const auto& item : bindings.items()) {
    const std::string& name = item.key();
    const json& pointer = item.value();
    const bool known = std::any_of(parameters.begin(), parameters.end(),
                                   [&](const ParameterSpec& p) { return name == p.name; });
    // A misspelt name is reported here instead of quietly leaving the parameter at its default
    // place.
    if (!known) return "\"bindings\" names \"" + name + "\", which this scene does not use";
    if (!pointer.is_string()) return "binding \"" + name + "\" must be a JSON pointer string";
    try {
      // The json_pointer constructor throws on bad syntax: "colours/accent" fails for lack of a
      // leading slash.
      game.bindings.emplace(name, json::json_pointer(pointer.get<std::string>()));
    } catch (const json::exception&) {
      return "binding \"" + name + "\" is not a valid JSON pointer";
    }
  }
  // Fills the gaps, so afterwards every parameter of the scene has a binding: without an entry,
  // "speed" is read from /speed.
  for (const auto& parameter : parameters) {
    if (!game.bindings.contains(parameter.name)) {
      game.bindings.emplace(parameter.name, json::json_pointer(std::string("/") + parameter.name));
    }
  }

  // Measured on the finished messages and not on the file, because the wrapper and the JSON
  // escapes count too. The two are separate messages, so each has the whole limit to itself.
  if (PayloadOf("config_definition", game.definition).size() > kLargestPayload ||
      PayloadOf("config", game.defaults).size() > kLargestPayload) {
    return std::string("the definition or the defaults are too large for one message (65532 bytes)");
  }
  return game;
}

}  // namespace lw
