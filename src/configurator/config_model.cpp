/*
 * Turns a wallpaper's definition into typed entries, looks up the values those entries point at,
 * and builds the small documents that carry an edit back. An entry's name joined to its section's
 * path serves as a JSON Pointer; the same token parser drives both the lookup of a current value
 * and the nesting of an update, so the two address the same place when every level is an object.
 * Readers return an error text at the first problem they meet, and a missing key or path falls
 * back to a default. No state is kept between calls, but several results point into the caller's
 * documents, which must stay alive and unchanged while they are used.
 */
#include "configurator/config_model.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quor {

using nlohmann::json;

namespace {

std::string NotA(std::string_view key, std::string_view what) {
  return fmt::format("\"{}\" is not {}", key, what);
}

// Reads an optional text key; an error text when it is present with another type.
std::optional<std::string> ReadText(const json& entry, const char* key, std::string& out) {
  const auto found = entry.find(key);
  // `out` is left as the caller set it, which is how the defaults in ConfigEntry survive a missing
  // key. A key that is present but null is not missing: it fails the type check below.
  if (found == entry.end()) return std::nullopt;
  if (!found->is_string()) return NotA(key, "a string");
  out = found->get<std::string>();
  return std::nullopt;
}

// Any JSON number counts; a boolean does not.
std::optional<std::string> ReadNumber(const json& entry, const char* key, double& out) {
  const auto found = entry.find(key);
  if (found == entry.end()) return std::nullopt;
  if (!found->is_number()) return NotA(key, "a number");
  out = found->get<double>();
  return std::nullopt;
}

std::optional<std::string> ReadOptions(const json& entry, std::vector<std::string>& out) {
  const auto found = entry.find("options");
  if (found == entry.end()) return std::nullopt;
  if (!found->is_array()) return NotA("options", "an array");
  for (std::size_t i = 0; i < found->size(); ++i) {
    const json& option = (*found)[i];
    // Counted from 1 because the text is meant for people.
    if (!option.is_string()) return fmt::format("option {} of \"options\" is not a string", i + 1);
    out.push_back(option.get<std::string>());
  }
  return std::nullopt;
}

// An array index as RFC 6901 writes it: "0" or digits without a leading zero.
std::optional<std::size_t> ArrayIndex(const std::string& token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Checked before multiplying, so the index cannot wrap round to a small, valid-looking one.
    // With a 64-bit size_t, 18446744073709551616 stops at its last digit: 1844674407370955161 is
    // above (max - 6) / 10.
    if (index > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  return index;
}

// The stored value at `pointer`: null (no error) when the path does not resolve.
Checked<const json*> Resolve(const json& values, std::string_view pointer) {
  // Only the top level has to be an object; arrays further down are walked by index.
  if (!values.is_object()) return Checked<const json*>::Fail("the configuration values are not a JSON object");
  const auto tokens = PointerTokens(pointer);
  if (!tokens) return Checked<const json*>::Fail(fmt::format("\"{}\" is not a valid JSON Pointer", pointer));
  const json* at = &values;
  for (const std::string& token : *tokens) {
    if (at->is_object()) {
      // In an object a token of digits is an ordinary member name; it counts as an index only when
      // the value reached is an array.
      const auto found = at->find(token);
      if (found == at->end()) return Checked<const json*>::Ok(nullptr);
      at = &*found;
    } else if (at->is_array()) {
      const auto index = ArrayIndex(token);
      // Tokens such as "01", "-" or "x" are no index, so they end as unresolved rather than as an
      // error.
      if (!index || *index >= at->size()) return Checked<const json*>::Ok(nullptr);
      at = &(*at)[*index];
    } else {
      return Checked<const json*>::Ok(nullptr);
    }
  }
  // An empty pointer has no tokens and so gives the whole document. The result points into
  // `values`.
  return Checked<const json*>::Ok(at);
}

// "a number", "an object", "null": for error texts.
std::string Described(const json& value) {
  if (value.is_null()) return "null";
  return fmt::format("{} {}", value.is_object() || value.is_array() ? "an" : "a", value.type_name());
}

std::string WrongKind(const json& stored, std::string_view wanted) {
  return fmt::format("the stored value is {}, not {}", Described(stored), wanted);
}

// The whole-number part of a number, reduced to its low 32 bits. Done on the double itself
// for floating-point values, so a huge stored number cannot overflow a conversion.
std::uint32_t Low32Bits(const json& number) {
  // Must come before the next test, because is_number_integer() is true for unsigned numbers as
  // well.
  if (number.is_number_unsigned()) return static_cast<std::uint32_t>(number.get<std::uint64_t>());
  // The conversion wraps modulo 2^32, so -1 becomes 0xFFFFFFFF.
  if (number.is_number_integer()) return static_cast<std::uint32_t>(number.get<std::int64_t>());
  constexpr double kTwo32 = 4294967296.0;
  // 4294967301.7 is cut to 4294967301 and leaves 5. fmod keeps the sign, so -1.5 gives -1, which
  // the next line lifts to 4294967295; the cast then gets a value within range.
  double low = std::fmod(std::trunc(number.get<double>()), kTwo32);
  if (low < 0) low += kTwo32;
  return static_cast<std::uint32_t>(low);
}

}  // namespace

EntryKind EntryKindOf(std::string_view type) {
  if (type == "section") return EntryKind::Section;
  if (type == "boolean") return EntryKind::Boolean;
  if (type == "range") return EntryKind::Range;
  if (type == "color" || type == "colour") return EntryKind::Colour;
  if (type == "string") return EntryKind::String;
  if (type == "string_multiline") return EntryKind::StringMultiline;
  if (type == "select") return EntryKind::Select;
  if (type == "file") return EntryKind::File;
  if (type == "folder") return EntryKind::Folder;
  return EntryKind::Unknown;
}

std::vector<const json*> DefinitionElements(const json& definition) {
  std::vector<const json*> elements;
  // Without this, null would reach the last branch and count as one element.
  if (definition.is_null()) return elements;
  if (definition.is_array() || definition.is_object()) {
    // Objects keep their members sorted by key, so this is key order.
    for (const json& element : definition) elements.push_back(&element);
  } else {
    elements.push_back(&definition);
  }
  return elements;
}

// The type is read first because it decides the default label and which other keys are looked at.
// Keys the kind does not use are not checked, so a wrong type there does no harm.
Checked<ConfigEntry> ReadEntry(const json& element) {
  using Result = Checked<ConfigEntry>;
  if (!element.is_object()) return Result::Fail(fmt::format("it is {}, not an object", Described(element)));
  ConfigEntry entry;
  if (auto error = ReadText(element, "type", entry.type)) return Result::Fail(*error);
  entry.kind = EntryKindOf(entry.type);
  if (auto error = ReadText(element, "name", entry.name)) return Result::Fail(*error);
  entry.label = entry.kind == EntryKind::Section ? "section" : "label";
  if (auto error = ReadText(element, "label", entry.label)) return Result::Fail(*error);

  switch (entry.kind) {
    case EntryKind::Section:
      // `children` is kept as it is, whatever its JSON type; DefinitionElements decides later what
      // it holds.
      if (const auto children = element.find("children"); children != element.end()) entry.children = &*children;
      // Returns before the description is read, so a section with a malformed description is still
      // accepted.
      return Result::Ok(std::move(entry));
    case EntryKind::Range: {
      const std::pair<const char*, double*> limits[] = {
          {"min", &entry.min}, {"max", &entry.max}, {"step", &entry.step}};
      for (const auto& [key, out] : limits) {
        if (auto error = ReadNumber(element, key, *out)) return Result::Fail(*error);
      }
      double value = entry.rangeFallback;
      if (auto error = ReadNumber(element, "value", value)) return Result::Fail(*error);
      // 7.9 becomes 7 and -7.9 becomes -7. Only this fallback is truncated; a stored value keeps
      // its fraction in CurrentRange.
      entry.rangeFallback = std::trunc(value);
      break;
    }
    case EntryKind::Select:
      if (auto error = ReadOptions(element, entry.options)) return Result::Fail(*error);
      // A select's "value" is the text of the chosen option, read just as for the string kinds.
      [[fallthrough]];
    case EntryKind::String:
    case EntryKind::StringMultiline:
      if (auto error = ReadText(element, "value", entry.textFallback)) return Result::Fail(*error);
      break;
    default:
      break;
  }
  if (auto error = ReadText(element, "description", entry.description)) return Result::Fail(*error);
  return Result::Ok(std::move(entry));
}

// "/a" and "b" give "/a/b". A slash inside a name adds a level: "x/y" at the top addresses member
// "y" of "x".
std::string EntryPath(std::string_view enclosing, std::string_view name) {
  std::string path;
  path.reserve(enclosing.size() + 1 + name.size());
  path.append(enclosing).append("/").append(name);
  return path;
}

std::optional<std::vector<std::string>> PointerTokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  // Valid, with no tokens: the pointer to the whole document, distinct from the nullopt of a
  // malformed one.
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  std::string token;
  // Runs one step past the end so that the last token is stored too: "/a/" gives "a" and "", and
  // "/" gives a single empty token.
  for (std::size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (pointer[i] == '~') {
      if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return std::nullopt;
      // Both characters are consumed in one pass, so "~01" reads as "~1" and is not unescaped
      // again into "/".
      token.push_back(pointer[++i] == '0' ? '~' : '/');
    } else {
      token.push_back(pointer[i]);
    }
  }
  return tokens;
}

Checked<bool> CurrentBoolean(const json& values, std::string_view pointer) {
  const auto stored = Resolve(values, pointer);
  if (!stored.ok()) return Checked<bool>::Fail(stored.error);
  const json* value = *stored.value;
  if (value == nullptr) return Checked<bool>::Ok(false);
  if (value->is_boolean()) return Checked<bool>::Ok(value->get<bool>());
  if (value->is_number_integer()) return Checked<bool>::Ok(value->get<std::int64_t>() != 0);  // also unsigned
  // Truncated like a whole-number conversion, so 0.5 counts as off and -1.2 as on.
  if (value->is_number_float()) return Checked<bool>::Ok(std::trunc(value->get<double>()) != 0);
  return Checked<bool>::Fail(WrongKind(*value, "a boolean or number"));
}

Checked<double> CurrentRange(const json& values, std::string_view pointer, double fallback) {
  const auto stored = Resolve(values, pointer);
  if (!stored.ok()) return Checked<double>::Fail(stored.error);
  const json* value = *stored.value;
  if (value == nullptr) return Checked<double>::Ok(fallback);
  if (!value->is_number()) return Checked<double>::Fail(WrongKind(*value, "a number"));
  // The stored number is returned as it is, not held to the entry's min and max.
  return Checked<double>::Ok(value->get<double>());
}

Checked<std::int32_t> CurrentColour(const json& values, std::string_view pointer) {
  const auto stored = Resolve(values, pointer);
  if (!stored.ok()) return Checked<std::int32_t>::Fail(stored.error);
  const json* value = *stored.value;
  if (value == nullptr) return Checked<std::int32_t>::Ok(0);
  if (!value->is_number()) return Checked<std::int32_t>::Fail(WrongKind(*value, "a number"));
  // The unsigned and signed spellings of a pattern meet here: 4294967295 and -1 both give -1.
  return Checked<std::int32_t>::Ok(static_cast<std::int32_t>(Low32Bits(*value)));
}

Checked<std::string> CurrentText(const json& values, std::string_view pointer, const std::string& fallback) {
  const auto stored = Resolve(values, pointer);
  if (!stored.ok()) return Checked<std::string>::Fail(stored.error);
  const json* value = *stored.value;
  if (value == nullptr) return Checked<std::string>::Ok(fallback);
  if (!value->is_string()) return Checked<std::string>::Fail(WrongKind(*value, "a string"));
  return Checked<std::string>::Ok(value->get<std::string>());
}

std::int32_t EncodeColour(std::uint8_t alpha, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  // Each channel is widened to unsigned before shifting, so alpha can fill the top bit. Alpha 255
  // with red 1, green 2, blue 3 gives 0xFF030201, stored as -16580095; any alpha from 128 up makes
  // the number negative.
  const std::uint32_t pattern = (std::uint32_t{alpha} << 24) | (std::uint32_t{blue} << 16) |
                                (std::uint32_t{green} << 8) | std::uint32_t{red};
  return static_cast<std::int32_t>(pattern);
}

Rgb DecodeColour(std::int32_t stored) {
  const auto pattern = static_cast<std::uint32_t>(stored);
  return Rgb{static_cast<std::uint8_t>(pattern & 0xFF), static_cast<std::uint8_t>((pattern >> 8) & 0xFF),
             static_cast<std::uint8_t>((pattern >> 16) & 0xFF)};
}

std::optional<json> UpdateDocument(std::string_view pointer, json value) {
  const auto tokens = PointerTokens(pointer);
  if (!tokens) return std::nullopt;
  json document = std::move(value);
  // Wraps from the innermost name outwards: 5 at "/a/b" becomes {"b":5}, then {"a":{"b":5}}. With
  // an empty pointer the loop does not run and the value itself is the document.
  for (auto token = tokens->rbegin(); token != tokens->rend(); ++token) {
    json level = json::object();
    level[*token] = std::move(document);
    document = std::move(level);
  }
  return document;
}

}  // namespace quor
