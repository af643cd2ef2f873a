#pragma once

// The configuration documents a live wallpaper hands us: the definition (which parameters
// exist and how they are shown), the values (what is set) and the update documents we send
// back for each edit. Everything here reports a malformed document as an error text instead
// of throwing: both documents come from another program.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// A value read from a wallpaper's document, or why it could not be read.
template <typename T>
struct Checked {
  std::optional<T> value;
  std::string error;  // set exactly when value is empty

  static Checked Ok(T v) { return Checked{std::move(v), {}}; }
  static Checked Fail(std::string why) { return Checked{std::nullopt, std::move(why)}; }
  bool ok() const { return value.has_value(); }
};

enum class EntryKind { Section, Boolean, Range, Colour, String, StringMultiline, Select, File, Folder, Unknown };

// "type" texts are compared exactly; "color" and "colour" are one kind, anything else is Unknown.
EntryKind EntryKindOf(std::string_view type);

// The elements of a definition (or of a section's "children") in the order they are shown:
// an array's elements in order, an object's member values by key, nothing for null, and any
// other value as the single element. The pointers point into `definition`.
std::vector<const nlohmann::json*> DefinitionElements(const nlohmann::json& definition);

// One entry of a definition with every key its type uses read and defaults applied.
struct ConfigEntry {
  std::string type = "unknown";
  EntryKind kind = EntryKind::Unknown;
  std::string name = "fallback";
  std::string label;        // "section" for sections, "label" otherwise
  std::string description;  // not read for sections
  // "range"
  double min = 0;
  double max = 100;
  double step = 5;
  double rangeFallback = 10;  // "value" truncated toward zero
  // "string", "string_multiline", "select": "value"
  std::string textFallback;
  // "select"
  std::vector<std::string> options;
  // "section": the nested definition; null when absent. Points into the element read.
  const nlohmann::json* children = nullptr;
};

// Reads one element of a definition. Fails when it is not an object or a key it uses has the
// wrong JSON type (a boolean is not a number; every option must be a string).
Checked<ConfigEntry> ReadEntry(const nlohmann::json& element);

// Enclosing path + "/" + name; the top level's enclosing path is "". Names are not escaped:
// the path is used as a JSON Pointer as it stands.
std::string EntryPath(std::string_view enclosing, std::string_view name);

// The reference tokens of a JSON Pointer, unescaped ("~1" is "/", "~0" is "~"); empty when
// the text is not a valid pointer (not starting with "/", or "~" not followed by 0 or 1).
std::optional<std::vector<std::string>> PointerTokens(std::string_view pointer);

// Current values for display. A path that does not resolve (a missing member, an index past
// an array's end, a step into a number or text) gives the fallback; a values document that is
// not an object, an invalid pointer or a stored value of the wrong kind is an error.
Checked<bool> CurrentBoolean(const nlohmann::json& values, std::string_view pointer);  // fallback off
Checked<double> CurrentRange(const nlohmann::json& values, std::string_view pointer, double fallback);
Checked<std::int32_t> CurrentColour(const nlohmann::json& values, std::string_view pointer);  // fallback 0
Checked<std::string> CurrentText(const nlohmann::json& values, std::string_view pointer,
                                 const std::string& fallback);

// Colours are stored as the 32-bit pattern 0xAABBGGRR taken as a signed number.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};
std::int32_t EncodeColour(std::uint8_t alpha, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
// Alpha is ignored: stored colours are shown opaque.
Rgb DecodeColour(std::int32_t stored);

// The document holding `value` at `pointer` and nothing else, every level an object (so a
// name of digits stays a member name). Empty when the pointer is invalid.
std::optional<nlohmann::json> UpdateDocument(std::string_view pointer, nlohmann::json value);

}  // namespace quor
