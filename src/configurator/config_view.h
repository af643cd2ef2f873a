#pragma once

// What the configurator window shows, decided without a toolkit: the rows built from a
// wallpaper's definition and values, and the update document each edit sends. The window
// renders the rows in order into one panel and hands every update document to
// Wallpaper::UpdateConfig.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "configurator/config_model.h"

namespace quor {

inline constexpr const char* kConfigWindowTitle = "Tarvane Quor Live Wallpaper Configurator";
inline constexpr int kConfigWindowWidth = 900;
inline constexpr int kConfigWindowHeight = 675;
inline constexpr const char* kConfigHeader = "Parameters";
inline constexpr const char* kNoConfigMessage = "No config set from wallpaper!";
inline constexpr const char* kNoConfigCaption = "Live Wallpaper";
inline constexpr const char* kSelectFileText = "Select File";
inline constexpr const char* kSelectFolderText = "Select Folder";
inline constexpr const char* kFileFilterName = "All Files (*.*)";
inline constexpr const char* kFileFilterPattern = "*.*";

// A section's heading. Level 1 is a top-level section (the larger heading); 2 and deeper
// are nested sections, which all look alike.
struct ConfigHeading {
  std::string text;
  int level = 1;
  bool operator==(const ConfigHeading&) const = default;
};

enum class ControlKind {
  None,           // an entry of unknown type: label and description only
  CheckBox,       // "boolean"
  Slider,         // "range"
  Colour,         // "color"/"colour": colour button, and a collapsed picker panel under the row
  TextLine,       // "string"
  TextMultiline,  // "string_multiline"
  ComboBox,       // "select"
  FileButton,     // "file": kSelectFileText, opens a file dialog
  FolderButton,   // "folder": kSelectFolderText, opens a folder dialog
};

// One card row. Only the fields of its control kind are meaningful.
struct ConfigCard {
  std::string label;
  std::string description;  // empty: no description line
  ControlKind control = ControlKind::None;
  std::string pointer;  // where edits go in the configuration values
  // CheckBox
  bool checked = false;
  // Slider (floating-point values; the position is not clamped to the limits here)
  double minimum = 0;
  double maximum = 100;
  double step = 5;
  double position = 10;
  // Colour, always shown opaque
  Rgb colour;
  // TextLine, TextMultiline ("\n" separates lines), ComboBox (the current value)
  std::string text;
  // ComboBox: the choices in order; the selected one is the last equal to `text`, -1 for none
  std::vector<std::string> options;
  int selected = -1;
  bool operator==(const ConfigCard&) const = default;
};

// The one line that replaces everything from an ill-formed entry on.
struct ConfigFault {
  std::string text;
  bool operator==(const ConfigFault&) const = default;
};

using ConfigRow = std::variant<ConfigHeading, ConfigCard, ConfigFault>;

struct ConfigView {
  // False when the values are null, {} or []: the window shows kNoConfigMessage in a message
  // box captioned kNoConfigCaption instead, and changes nothing.
  bool hasConfig = false;
  std::string wallpaperName;    // shown with the header, so the user sees whose parameters these are
  std::vector<ConfigRow> rows;  // in order, all into one panel under kConfigHeader
};

// Builds the rows from copies of the controller's definition and values. Never throws: an
// ill-formed entry or values document ends the rows with one ConfigFault naming the entry
// (also written to the debug log).
ConfigView BuildConfigView(const nlohmann::json& definition, const nlohmann::json& values);

// The update document of one edit, for Wallpaper::UpdateConfig. Empty means send nothing.
std::optional<nlohmann::json> BooleanEdit(const ConfigCard& card, bool checked);
std::optional<nlohmann::json> RangeEdit(const ConfigCard& card, double position);  // stored as floating point
std::optional<nlohmann::json> ColourEdit(const ConfigCard& card, std::uint8_t alpha, std::uint8_t red,
                                         std::uint8_t green, std::uint8_t blue);
// Both text kinds: line breaks ("\r\n" or a lone "\r") are stored as "\n".
std::optional<nlohmann::json> TextEdit(const ConfigCard& card, std::string_view utf8Text);
// The option at `index`; an index outside the options (no selection) sends nothing.
std::optional<nlohmann::json> SelectEdit(const ConfigCard& card, int index);
// File and folder: the chosen full path, UTF-8. A cancelled dialog calls nothing.
std::optional<nlohmann::json> PathEdit(const ConfigCard& card, std::string_view utf8Path);

}  // namespace quor
