/*
 * Follows a configuration from its definition and stored values to window rows, and from an edited
 * card back to the stored values. BuildConfigView yields headings and cards in order and, at the
 * first entry it can't show, one closing fault row; Outline and Cards cut that down to what a test
 * compares. The Edit functions turn a card and a new input into an update document, or into
 * nothing if there is no value to send. ConfigEditTest passes those documents to a real Wallpaper,
 * which needs a running wallpaper and a definition first, and builds the cards anew from what it
 * then holds.
 */
#include "configurator/config_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "net/network_manager.h"
#include "support/settings_fixture.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One short line per row, so a layout reads as a list.
std::string Outline(const ConfigRow& row) {
  if (const auto* heading = std::get_if<ConfigHeading>(&row)) {
    return fmt::format("H{} {}", heading->level, heading->text);
  }
  if (const auto* card = std::get_if<ConfigCard>(&row)) return fmt::format("card {} {}", card->pointer, card->label);
  // std::get throws if the row holds some other type, so a new kind of row can't pass through here
  // unnoticed.
  return "fault " + std::get<ConfigFault>(row).text;
}

std::vector<std::string> Outline(const json& definition, const json& values) {
  std::vector<std::string> lines;
  // The loop refers to a member of the temporary view, which keeps the whole view alive until the
  // loop ends.
  for (const auto& row : BuildConfigView(definition, values).rows) lines.push_back(Outline(row));
  return lines;
}

// Drops headings and faults, so an index into the result counts cards alone. A faulty entry shows
// up just as a shorter list, which is why callers check the size before indexing.
std::vector<ConfigCard> Cards(const json& definition, const json& values) {
  std::vector<ConfigCard> cards;
  for (const auto& row : BuildConfigView(definition, values).rows) {
    if (const auto* card = std::get_if<ConfigCard>(&row)) cards.push_back(*card);
  }
  return cards;
}

// Any non-empty object makes the view count as configured. No definition used with it asks for
// "unused", so the cards show their fallbacks.
const json kSomeValues = {{"unused", 1}};

TEST(ConfigViewTest, EmptyValuesShowOnlyTheMessageEvenWithADefinition) {
  const json definition = json::parse(R"([{"type": "boolean", "name": "b"}])");
  // Null, an empty object and an empty array all count as no configuration, and the definition is
  // then not laid out at all.
  for (const json& values : {json(nullptr), json::object(), json::array()}) {
    const ConfigView view = BuildConfigView(definition, values);
    EXPECT_FALSE(view.hasConfig) << values;
    EXPECT_THAT(view.rows, IsEmpty()) << values;
  }
  // The flag follows the values, not the rows: with values but no definition, hasConfig is true
  // and the list is empty.
  const ConfigView headerOnly = BuildConfigView(nullptr, kSomeValues);
  EXPECT_TRUE(headerOnly.hasConfig);
  EXPECT_THAT(headerOnly.rows, IsEmpty());
}

TEST(ConfigViewTest, SectionsGiveHeadingsByDepthAndAllRowsFollowInDefinitionOrder) {
  const json definition = json::parse(R"([
    {"type": "section", "name": "look", "label": "Look", "children": [
      {"type": "boolean", "name": "on", "label": "On"},
      {"type": "section", "name": "more", "label": "More", "children": [
        {"type": "range", "name": "x", "label": "X"},
        {"type": "section", "label": "Deeper", "children": [{"name": "z", "label": "Z"}]}]}]},
    {"type": "section", "name": "sound", "children": [{"type": "string", "name": "title", "label": "Title"}]},
    {"type": "section", "name": "empty", "label": "Empty"}
  ])");
  // The level is the nesting depth and drops back to 1 after a nested section ends. The "Deeper"
  // section has no name, so its child sits under "fallback", giving /look/more/fallback/z. A
  // section without children still gets its heading.
  EXPECT_THAT(Outline(definition, kSomeValues),
              ElementsAre("H1 Look", "card /look/on On", "H2 More", "card /look/more/x X", "H3 Deeper",
                          "card /look/more/fallback/z Z", "H1 section", "card /sound/title Title", "H1 Empty"));

  // An object is laid out by key, whatever the order in the text; so are a section's children.
  const json byKey = json::parse(R"({"b": {"name": "second", "label": "B"},
    "a": {"type": "section", "name": "s", "label": "A", "children": {"y": {"name": "y"}, "x": {"name": "x"}}}})");
  // The keys "a", "b", "x" and "y" decide the order and nothing else; paths are built from the
  // names, hence /s/x and not /a/x.
  EXPECT_THAT(Outline(byKey, kSomeValues),
              ElementsAre("H1 A", "card /s/x label", "card /s/y label", "card /second B"));
}

TEST(ConfigViewTest, BareRangeEntryIsADefaultSlider) {
  // The card is compared as a whole, so the fields left alone here must also keep their defaults
  // in the built card.
  ConfigCard expected;
  expected.label = "label";
  expected.control = ControlKind::Slider;
  expected.pointer = "/fallback";
  expected.minimum = 0;
  expected.maximum = 100;
  expected.step = 5;
  expected.position = 10;
  EXPECT_THAT(Cards(json::array({{{"type", "range"}}}), kSomeValues), ElementsAre(expected));
  // A lone entry given as the whole definition is an object: its member values are the elements.
  EXPECT_THAT(Outline(json{{"type", "range"}}, kSomeValues),
              ElementsAre("fault Can't show entry number 1 in the definition: it is a string, not an object; the "
                          "entries after it are left out."));
}

TEST(ConfigViewTest, EachTypeGetsItsControlAndInitialValue) {
  const json definition = json::parse(R"([
    {"type": "boolean", "name": "b1", "value": true},
    {"type": "boolean", "name": "b2", "description": "Second line"},
    {"type": "range", "name": "r1", "value": 7.9},
    {"type": "range", "name": "r2", "value": 7.9, "min": -5, "max": 50.5, "step": 0.5},
    {"type": "color", "name": "c1"},
    {"type": "colour", "name": "c2"},
    {"type": "string", "name": "s1", "value": "default"},
    {"type": "string_multiline", "name": "s2", "value": "default"},
    {"type": "select", "name": "o1", "options": ["a", "b", "a"], "value": "a"},
    {"type": "select", "name": "o2", "options": ["a", "b"]},
    {"type": "file", "name": "f"},
    {"type": "folder", "name": "d"},
    {"type": "Boolean", "name": "u", "label": "Only text", "description": "No control"}
  ])");
  // Entries missing here fall back to their own "value" where the type reads one: s1 shows
  // "default", while s2 shows the stored text.
  const json values = json::parse(R"({"b2": 1, "r2": 7.9, "c1": 4278190335, "s2": "one\ntwo", "o2": "c"})");
  const auto cards = Cards(definition, values);
  // There are no sections, so card i belongs to entry i; stopping on a wrong size keeps the
  // indexes below in range.
  ASSERT_EQ(cards.size(), 13u);

  EXPECT_EQ(cards[0].control, ControlKind::CheckBox);
  EXPECT_FALSE(cards[0].checked) << "a boolean's \"value\" is never read";
  // The stored number 1 ticks the box.
  EXPECT_TRUE(cards[1].checked);
  EXPECT_EQ(cards[1].description, "Second line");

  EXPECT_EQ(cards[2].control, ControlKind::Slider);
  // The same 7.9 ends up in two ways: as the default of r1 it is truncated to 7, as the stored
  // value of r2 it stays 7.9.
  EXPECT_EQ(cards[2].position, 7.0);
  EXPECT_EQ(cards[3].position, 7.9);
  EXPECT_EQ(cards[3].minimum, -5);
  EXPECT_EQ(cards[3].maximum, 50.5);
  EXPECT_EQ(cards[3].step, 0.5);

  EXPECT_EQ(cards[4].control, ControlKind::Colour);
  EXPECT_EQ(cards[4].colour, (Rgb{255, 0, 0}));
  EXPECT_EQ(cards[5].control, ControlKind::Colour);
  // Without a stored colour the number is 0, which shows as black.
  EXPECT_EQ(cards[5].colour, (Rgb{0, 0, 0}));

  EXPECT_EQ(cards[6].control, ControlKind::TextLine);
  EXPECT_EQ(cards[6].text, "default");
  EXPECT_EQ(cards[7].control, ControlKind::TextMultiline);
  EXPECT_EQ(cards[7].text, "one\ntwo");

  EXPECT_EQ(cards[8].control, ControlKind::ComboBox);
  EXPECT_THAT(cards[8].options, ElementsAre("a", "b", "a"));
  EXPECT_EQ(cards[8].selected, 2) << "the last equal option";
  // A stored text that is no longer among the options is kept as the card's text, while -1 says
  // that no option is selected.
  EXPECT_EQ(cards[9].text, "c");
  EXPECT_EQ(cards[9].selected, -1);

  EXPECT_EQ(cards[10].control, ControlKind::FileButton);
  EXPECT_EQ(cards[11].control, ControlKind::FolderButton);
  // "Boolean" with a capital is an unknown type, so the card has its texts but no control.
  EXPECT_EQ(cards[12].control, ControlKind::None);
  EXPECT_EQ(cards[12].label, "Only text");
  EXPECT_EQ(cards[12].description, "No control");
}

TEST(ConfigViewTest, SectionsOfOneNameShareTheirMembersValues) {
  const json section = json::parse(R"({"type": "section", "name": "s", "children": [{"type": "range", "name": "v"}]})");
  // Both sections give their child the path /s/v, so one stored number feeds two cards.
  const auto cards = Cards(json::array({section, section}), json{{"s", {{"v", 3}}}});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].position, 3.0);
  EXPECT_EQ(cards[1].position, 3.0);
}

// An entry is named by its path once its name could be read, and otherwise by its position among
// its siblings, counted from 1. A fault inside a section ends the outer rows too, so "later" is
// missing from the expected lists.
TEST(ConfigViewTest, AFaultyEntryEndsTheRowsWithOneLineNamingIt) {
  struct Case {
    const char* definition;
    json values;
    std::vector<std::string> outline;
  };
  const Case cases[] = {
      {R"([{"type": "boolean", "name": "ok"}, {"type": "range", "name": "r", "min": "0"}, {"name": "later"}])",
       kSomeValues,
       {"card /ok label", "fault Can't show entry /r: \"min\" is not a number; the entries after it are left out."}},
      {R"([{"type": "section", "name": "s", "label": "S", "children": [{"name": "ok"}, 5, {"name": "ok"}]},
           {"name": "later"}])",
       kSomeValues,
       {"H1 S", "card /s/ok label",
        "fault Can't show entry number 2 in /s: it is a number, not an object; the entries after it are left out."}},
      {R"([{"name": 3}])", kSomeValues,
       {"fault Can't show entry number 1 in the definition: \"name\" is not a string; the entries after it are "
        "left out."}},
      {R"([{"name": "ok"}, {"type": "string", "name": "s"}])", json{{"s", 5}},
       {"card /ok label",
        "fault Can't show entry /s: the stored value is a number, not a string; the entries after it are left out."}},
      // Rows that read no value come before the first that does.
      {R"([{"type": "file", "name": "f"}, {"type": "boolean", "name": "ok"}])", json::array({"not an object"}),
       {"card /f label",
        "fault Can't show entry /ok: the configuration values are not a JSON object; the entries after it are left "
        "out."}},
      {R"([{"name": "a~b"}])", kSomeValues,
       {"fault Can't show entry /a~b: its path \"/a~b\" is not a valid JSON Pointer; the entries after it are left "
        "out."}},
      {R"([{"type": "section", "name": "s", "children": [{"type": "select", "options": [1]}]}])", kSomeValues,
       {"H1 section",
        "fault Can't show entry /s/fallback: option 1 of \"options\" is not a string; the entries after it are left "
        "out."}},
  };
  for (const auto& [definition, values, outline] : cases) {
    // A fresh capture for each case, in place before the view is built, so a line logged by an
    // earlier case can't satisfy this one.
    DebugLogCapture log;
    EXPECT_EQ(Outline(json::parse(definition), values), outline) << definition;
    // The last row is the fault, and substr(6) cuts off the "fault " that Outline put in front,
    // leaving the text that must also be logged.
    EXPECT_TRUE(log.Contains("Configurator: " + outline.back().substr(6) + "\n")) << definition;
  }
}

// Edits go through the real controller, and the window is rebuilt from what it then holds,
// as reopening the window does.
class ConfigEditTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Values are stored for the wallpaper that runs: a live one, through fakes.
    wallpaper_.Initialize({.background = &background_, .launcher = &launcher_, .subscriptions = &hub_,
                           .network = &network_});
    WallpaperInfo live;
    live.name = "Aurora";
    live.path = root_.path() / "aurora.win";
    wallpaper_.SetWallpaper(live);
    wallpaper_.SetConfigDefinition(json::parse(R"([
      {"type": "section", "name": "look", "children": [
        {"type": "range", "name": "speed"},
        {"type": "colour", "name": "tint"},
        {"type": "string_multiline", "name": "notes"},
        {"type": "string", "name": "title"},
        {"type": "select", "name": "mode", "options": ["Blau", "Grün", "Weiß"]},
        {"type": "boolean", "name": "on"},
        {"type": "file", "name": "image"},
        {"type": "folder", "name": "0"}]}])"));
    // "other" has no entry in the definition; it is there to show that an update leaves untouched
    // members alone.
    wallpaper_.StoreConfig(json{{"look", {{"speed", 10}}}, {"other", "kept"}});
  }
  // Builds all cards again from the controller's present state on each call, so a card fetched
  // after an edit shows what a reopened window would. An unknown pointer fails the test but still
  // returns an empty card, and the test goes on.
  ConfigCard Card(const std::string& pointer) {
    for (const auto& card : Cards(wallpaper_.ConfigDefinition(), wallpaper_.ConfigValues())) {
      if (card.pointer == pointer) return card;
    }
    ADD_FAILURE() << "no card " << pointer;
    return {};
  }
  void Send(const std::optional<json>& update) {
    // A failed ASSERT leaves this function, not the test that called it, so the lines after a
    // failed Send still run.
    ASSERT_TRUE(update);
    wallpaper_.UpdateConfig(*update);
  }
  // Reads the stored value without the view in between, so its stored form can be checked apart
  // from what a card shows.
  json Stored(const std::string& pointer) { return wallpaper_.ConfigValues()[json::json_pointer(pointer)]; }

  // wallpaper_ is handed pointers to the four members before it. Members are destroyed in reverse
  // order, so it has to stay last for the pointers to outlive it.
  test::FakeBackground background_;
  test::FakeLauncher launcher_;
  NetworkManager network_;
  SubscriptionHub hub_{[](const std::string&) {}};
  Wallpaper wallpaper_;
};

TEST_F(ConfigEditTest, EachEditSendsOnlyItsValueAtItsPointer) {
  // The integer 30 goes out as 30.0, which only the dumped text can show.
  EXPECT_EQ(RangeEdit(Card("/look/speed"), 30)->dump(), R"({"look":{"speed":30.0}})");
  EXPECT_EQ(ColourEdit(Card("/look/tint"), 255, 0, 255, 0), (json{{"look", {{"tint", -16711936}}}}));
  EXPECT_EQ(BooleanEdit(Card("/look/on"), true), (json{{"look", {{"on", true}}}}));
  EXPECT_EQ(BooleanEdit(Card("/look/on"), false), (json{{"look", {{"on", false}}}}));
  EXPECT_EQ(PathEdit(Card("/look/image"), "/home/zoë/Bilder/ß.png"),
            (json{{"look", {{"image", "/home/zoë/Bilder/ß.png"}}}}));
  // The folder's name is "0", which must stay an object member and not turn "look" into an array.
  EXPECT_EQ(PathEdit(Card("/look/0"), "/tmp"), (json{{"look", {{"0", "/tmp"}}}}));

  const ConfigCard title = Card("/look/title");
  // The three kinds of line break all become "\n", and a single-line entry keeps the break as
  // well.
  for (const char* typed : {"one\ntwo", "one\rtwo", "one\r\ntwo"}) {
    EXPECT_EQ(TextEdit(title, typed), (json{{"look", {{"title", "one\ntwo"}}}})) << typed;
  }
  // Read from the left this is "\r", "\r\n" and "\n", so three breaks remain, not four.
  EXPECT_EQ(TextEdit(title, "\r\r\n\n"), (json{{"look", {{"title", "\n\n\n"}}}}));

  const ConfigCard mode = Card("/look/mode");
  EXPECT_EQ(SelectEdit(mode, 1), (json{{"look", {{"mode", "Grün"}}}}));
  // With three options the valid indexes are 0 to 2; -1 and 3 select nothing, so there is no
  // update to send.
  for (int none : {-1, 3}) EXPECT_EQ(SelectEdit(mode, none), std::nullopt) << none;
}

TEST_F(ConfigEditTest, ReopeningShowsTheValuesTheEditsLeft) {
  // Each update carries one value, and the later checks see all five, so an update must merge into
  // the stored values and not replace them.
  Send(RangeEdit(Card("/look/speed"), 30));
  Send(ColourEdit(Card("/look/tint"), 255, 0, 255, 0));
  Send(TextEdit(Card("/look/notes"), "first\r\nsecond"));
  Send(SelectEdit(Card("/look/mode"), 1));
  Send(BooleanEdit(Card("/look/on"), true));

  EXPECT_EQ(Stored("/look/speed").dump(), "30.0");
  EXPECT_EQ(Stored("/look/tint"), -16711936);
  EXPECT_EQ(Stored("/look/notes"), "first\nsecond");
  // The option's text is stored, not its index; the card finds index 1 again by comparing texts.
  EXPECT_EQ(Stored("/look/mode"), "Grün");
  EXPECT_EQ(Stored("/other"), "kept");

  EXPECT_EQ(Card("/look/speed").position, 30.0);
  EXPECT_EQ(Card("/look/tint").colour, (Rgb{0, 255, 0}));
  EXPECT_EQ(Card("/look/notes").text, "first\nsecond");
  EXPECT_EQ(Card("/look/mode").selected, 1);
  EXPECT_TRUE(Card("/look/on").checked);
}

}  // namespace
}  // namespace quor
