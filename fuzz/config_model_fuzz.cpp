// The configurator from a wallpaper's definition and values, both from another program:
// the rows are built, every card's edit is made and applied through the controller, and the
// rows are built again from the changed values.
//
// Input: the definition's JSON text, a line "%%", then the values' JSON text (no such line:
// the whole input is the definition and the values are empty).

#include <cstdint>
#include <string_view>

#include "common/json_text.h"
#include "configurator/config_model.h"
#include "configurator/config_view.h"
#include "fuzz_support.h"
#include "wallpaper/wallpaper.h"

using nlohmann::json;

namespace {

quor::Wallpaper& Controller() {
  // Null services are not used: only the stored values matter here.
  static quor::Wallpaper* wallpaper = [] {
    auto* created = new quor::Wallpaper;
    created->Initialize({});
    return created;
  }();
  return *wallpaper;
}

void CheckEdit(const std::optional<json>& edit) {
  if (!edit) return;
  if (!edit->is_object()) quor::fuzz::Fail("an edit's update document is not an object");
  Controller().UpdateConfig(*edit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::PrivateHome();
  quor::fuzz::SilenceDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quor::fuzz::AsText(data, size);
  constexpr std::string_view kSeparator = "\n%%\n";
  const auto split = input.find(kSeparator);
  const std::string_view definitionText = input.substr(0, split);
  const std::string_view valuesText =
      split == std::string_view::npos ? std::string_view() : input.substr(split + kSeparator.size());

  // What a half-read document holds is used too: the parser keeps what it built.
  const json definition = quor::ParseOutsideJson(definitionText).value;
  const json values = quor::ParseOutsideJson(valuesText).value;

  const quor::ConfigView view = quor::BuildConfigView(definition, values);
  Controller().StoreConfig(values);
  for (const auto& row : view.rows) {
    const auto* card = std::get_if<quor::ConfigCard>(&row);
    if (card == nullptr) continue;
    (void)quor::PointerTokens(card->pointer);
    (void)quor::CurrentBoolean(values, card->pointer);
    (void)quor::CurrentRange(values, card->pointer, card->position);
    (void)quor::CurrentColour(values, card->pointer);
    (void)quor::CurrentText(values, card->pointer, card->text);
    switch (card->control) {
      case quor::ControlKind::CheckBox: CheckEdit(quor::BooleanEdit(*card, !card->checked)); break;
      case quor::ControlKind::Slider: CheckEdit(quor::RangeEdit(*card, card->maximum)); break;
      case quor::ControlKind::Colour: CheckEdit(quor::ColourEdit(*card, 0xff, 1, 2, 3)); break;
      case quor::ControlKind::TextLine:
      case quor::ControlKind::TextMultiline: CheckEdit(quor::TextEdit(*card, card->text + "\r\nx\ry")); break;
      case quor::ControlKind::ComboBox:
        CheckEdit(quor::SelectEdit(*card, card->selected));
        CheckEdit(quor::SelectEdit(*card, static_cast<int>(card->options.size())));
        break;
      case quor::ControlKind::FileButton:
      case quor::ControlKind::FolderButton: CheckEdit(quor::PathEdit(*card, "/tmp/a b/\xc3\xa9")); break;
      case quor::ControlKind::None: break;
    }
  }
  (void)quor::BuildConfigView(definition, Controller().ConfigValues());
  // Arbitrary text as a pointer: the first line of the input.
  const std::string_view firstLine = input.substr(0, input.find('\n'));
  (void)quor::PointerTokens(firstLine);
  (void)quor::UpdateDocument(firstLine, json(1));
  (void)quor::CurrentText(values, firstLine, "");
  return 0;
}
