#pragma once

#include <cairo/cairo.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "game_file.h"
#include "settings_view.h"

namespace lw {

// The newest data the host sent for each subscribed type ("audio", "cpu", ...).
using Telemetry = std::map<std::string, nlohmann::json>;

class SceneView {
 public:
  virtual ~SceneView() = default;
  // The data types to subscribe to.
  virtual std::vector<std::string> Subscriptions() const = 0;
  // Draws one whole frame of `width` × `height`, `seconds` after the previous one. True
  // while the picture is still moving, so another frame would look different.
  virtual bool Draw(cairo_t* cr, int width, int height, const Look& look, const Telemetry& data, double seconds) = 0;
};

std::unique_ptr<SceneView> MakeScene(Scene scene);

}  // namespace lw
