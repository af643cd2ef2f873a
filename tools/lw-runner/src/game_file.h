#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace lw {

enum class Scene { Spectrum, Meters };

// What a scene reads from the configuration values, and how to read it.
enum class ParameterKind { Colour, Number, Text, Flag };

struct ParameterSpec {
  const char* name;
  ParameterKind kind;
};

// The parameters a scene understands (the common ones first).
const std::vector<ParameterSpec>& SceneParameters(Scene scene);

// A game file: the scene, the configuration definition handed to the host, the default
// values, and where in the values each scene parameter lives.
struct GameFile {
  std::string name;
  Scene scene = Scene::Spectrum;
  nlohmann::json definition;
  nlohmann::json defaults;  // an object
  std::map<std::string, nlohmann::json::json_pointer> bindings;  // every scene parameter
};

// Reads and checks a game file; the reason as text when it is not one.
std::variant<GameFile, std::string> LoadGameFile(const std::filesystem::path& path);

}  // namespace lw
