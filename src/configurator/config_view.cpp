/*
 * Flattens a wallpaper's nested definition into the ordered rows of a window, each card filled
 * with its current value, and turns a user's change on a card into an update document. The builder
 * walks the definition depth first: a section adds a heading and then its children one level
 * deeper, and other entries become cards. The first entry that cannot be read adds a fault row and
 * returns false through every level, which ends the walk but keeps the rows already built. The
 * edit functions need only the card, whose pointer was checked when it was made.
 */
#include "configurator/config_view.h"

#include <fmt/format.h>

#include "common/debug_log.h"
#include "wallpaper/wallpaper.h"

namespace quor {

using nlohmann::json;

namespace {

// How a fault names its entry: by path when the entry has a readable name, otherwise by its
// position among its siblings.
std::string EntryWhere(const json& element, const std::string& enclosing, std::size_t position) {
  if (element.is_object()) {
    const auto name = element.find("name");
    // The same name ReadEntry gives an entry without one, so the fault shows the path the entry
    // would have had.
    if (name == element.end()) return EntryPath(enclosing, "fallback");
    if (name->is_string()) return EntryPath(enclosing, name->get<std::string>());
  }
  return fmt::format("number {} in {}", position, enclosing.empty() ? "the definition" : enclosing);
}

class ViewBuilder {
 public:
  explicit ViewBuilder(const json& values, std::vector<ConfigRow>& rows) : values_(values), rows_(rows) {}

  // False once a fault has ended the rows.
  bool AddElements(const json& definition, const std::string& enclosing, int level) {
    std::size_t position = 0;
    for (const json* element : DefinitionElements(definition)) {
      // Positions start at 1 and count sections as well as cards.
      if (!AddEntry(*element, enclosing, level, ++position)) return false;
    }
    return true;
  }

 private:
  bool AddEntry(const json& element, const std::string& enclosing, int level, std::size_t position) {
    auto read = ReadEntry(element);
    // Fault returns false, so this also stops the callers further up the recursion.
    if (!read.ok()) return Fault(EntryWhere(element, enclosing, position), read.error);
    const ConfigEntry& entry = *read.value;
    const std::string path = EntryPath(enclosing, entry.name);
    if (entry.kind == EntryKind::Section) {
      // Pushed before the children are read, so a fault inside the section appears under its
      // heading.
      rows_.push_back(ConfigHeading{entry.label, level});
      return entry.children == nullptr || AddElements(*entry.children, path, level + 1);
    }
    return AddCard(entry, path);
  }

  bool AddCard(const ConfigEntry& entry, const std::string& pointer) {
    // Checked for every kind, since file, folder and unknown entries read no value that would
    // reveal a bad path. It also means that UpdateDocument finds a valid pointer when the card is
    // edited.
    if (!PointerTokens(pointer)) {
      return Fault(pointer, fmt::format("its path \"{}\" is not a valid JSON Pointer", pointer));
    }
    ConfigCard card;
    card.label = entry.label;
    card.description = entry.description;
    card.pointer = pointer;
    std::string error;
    // Stores a current value in the card; false (with `error`) when it could not be read.
    auto take = [&error](auto checked, auto& into) {
      if (!checked.ok()) {
        error = std::move(checked.error);
        return false;
      }
      into = std::move(*checked.value);
      return true;
    };
    bool ok = true;
    switch (entry.kind) {
      case EntryKind::Boolean:
        card.control = ControlKind::CheckBox;
        ok = take(CurrentBoolean(values_, pointer), card.checked);
        break;
      case EntryKind::Range:
        card.control = ControlKind::Slider;
        card.minimum = entry.min;
        card.maximum = entry.max;
        card.step = entry.step;
        // The position is taken as stored and may lie outside minimum to maximum.
        ok = take(CurrentRange(values_, pointer, entry.rangeFallback), card.position);
        break;
      case EntryKind::Colour: {
        card.control = ControlKind::Colour;
        std::int32_t stored = 0;
        ok = take(CurrentColour(values_, pointer), stored);
        // After a failed read this decodes the initial 0, which is never shown because the card is
        // dropped below.
        card.colour = DecodeColour(stored);
        break;
      }
      case EntryKind::String:
      case EntryKind::StringMultiline:
        card.control = entry.kind == EntryKind::String ? ControlKind::TextLine : ControlKind::TextMultiline;
        ok = take(CurrentText(values_, pointer, entry.textFallback), card.text);
        break;
      case EntryKind::Select:
        card.control = ControlKind::ComboBox;
        card.options = entry.options;
        ok = take(CurrentText(values_, pointer, entry.textFallback), card.text);
        // The search runs to the end, so among equal options the last one is selected. When none
        // matches, `selected` keeps its initial value.
        for (std::size_t i = 0; i < card.options.size(); ++i) {
          if (card.options[i] == card.text) card.selected = static_cast<int>(i);
        }
        break;
      case EntryKind::File:
        card.control = ControlKind::FileButton;
        break;
      case EntryKind::Folder:
        card.control = ControlKind::FolderButton;
        break;
      // AddEntry handles sections before this point. An unknown kind still gets a card with its
      // label and description, and the control a new card starts with.
      case EntryKind::Section:
      case EntryKind::Unknown:
        break;
    }
    // The card is added only after its value was read, so a half-filled one never reaches the
    // rows.
    if (!ok) return Fault(pointer, error);
    rows_.push_back(std::move(card));
    return true;
  }

  bool Fault(const std::string& where, const std::string& why) {
    std::string text = fmt::format("Can't show entry {}: {}; the entries after it are left out.", where, why);
    DebugLogF("Configurator: {}\n", text);
    rows_.push_back(ConfigFault{std::move(text)});
    return false;
  }

  // Both are references: the values must outlive the builder, and rows go straight into the
  // caller's list.
  const json& values_;
  std::vector<ConfigRow>& rows_;
};

}  // namespace

ConfigView BuildConfigView(const json& definition, const json& values) {
  ConfigView view;
  // Decided by the values, not the definition: with empty values no rows are built at all.
  view.hasConfig = !Wallpaper::IsEmptyConfig(values);
  if (!view.hasConfig) return view;
  try {
    // The empty path makes top-level pointers start with a single "/". Rows added before an
    // exception stay in the view, followed by the fault row.
    ViewBuilder(values, view.rows).AddElements(definition, "", 1);
  } catch (const std::exception& failure) {
    // Nothing above should throw; if it does (out of memory, say) the window still opens.
    WarningLogF("Configurator: couldn't build the rows: {}\n", failure.what());
    view.rows.push_back(ConfigFault{"Can't show the configuration."});
  }
  return view;
}

std::optional<json> BooleanEdit(const ConfigCard& card, bool checked) {
  return UpdateDocument(card.pointer, checked);
}

std::optional<json> RangeEdit(const ConfigCard& card, double position) {
  // Sent as a floating-point number even when whole, so 5 is written as 5.0.
  return UpdateDocument(card.pointer, position);
}

std::optional<json> ColourEdit(const ConfigCard& card, std::uint8_t alpha, std::uint8_t red, std::uint8_t green,
                               std::uint8_t blue) {
  return UpdateDocument(card.pointer, EncodeColour(alpha, red, green, blue));
}

// Brings all line breaks to "\n": "a\r\nb\rc" becomes "a\nb\nc".
std::optional<json> TextEdit(const ConfigCard& card, std::string_view utf8Text) {
  std::string text;
  text.reserve(utf8Text.size());
  for (std::size_t i = 0; i < utf8Text.size(); ++i) {
    if (utf8Text[i] != '\r') {
      text.push_back(utf8Text[i]);
      continue;
    }
    text.push_back('\n');
    if (i + 1 < utf8Text.size() && utf8Text[i + 1] == '\n') ++i;  // one break, not two
  }
  return UpdateDocument(card.pointer, std::move(text));
}

std::optional<json> SelectEdit(const ConfigCard& card, int index) {
  // The sign is tested before the cast, which would turn -1 into a huge index. An index outside
  // the options gives no document.
  if (index < 0 || static_cast<std::size_t>(index) >= card.options.size()) return std::nullopt;
  // Sends the option's text rather than its index, matching how the current choice is read.
  return UpdateDocument(card.pointer, card.options[static_cast<std::size_t>(index)]);
}

std::optional<json> PathEdit(const ConfigCard& card, std::string_view utf8Path) {
  return UpdateDocument(card.pointer, std::string(utf8Path));
}

}  // namespace quor
