/*
 * Pins down how one entry of a configuration definition is read and how its stored value is found,
 * converted and written back. ReadEntry turns an entry into typed fields, EntryPath and
 * PointerTokens build and split its path, the Current functions look up the stored value there,
 * and UpdateDocument wraps a new value in a document for the same path. Readers return a value or
 * an error text, so tests assert ok() before they dereference the value. The lookups share
 * kValues, which is const, so the tests don't depend on their order.
 */
#include "configurator/config_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quor {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ConfigModelTest, TypeTextsAreExactAndBothColourSpellingsAreOneKind) {
  const std::pair<const char*, EntryKind> cases[] = {
      {"section", EntryKind::Section},   {"boolean", EntryKind::Boolean},
      {"range", EntryKind::Range},       {"color", EntryKind::Colour},
      {"colour", EntryKind::Colour},     {"string", EntryKind::String},
      {"string_multiline", EntryKind::StringMultiline},
      {"select", EntryKind::Select},     {"file", EntryKind::File},
      {"folder", EntryKind::Folder},     {"unknown", EntryKind::Unknown},
      {"Color", EntryKind::Unknown},     {"SECTION", EntryKind::Unknown},
      {"range ", EntryKind::Unknown},    {"", EntryKind::Unknown},
  };
  // Matching is exact: a capital letter or a trailing space is enough to make the type Unknown.
  for (const auto& [type, kind] : cases) EXPECT_EQ(EntryKindOf(type), kind) << type;
}

TEST(ConfigModelTest, DefinitionElementsVisitArraysInOrderObjectsByKeyAndScalarsAsThemselves) {
  auto names = [](const json& definition) {
    std::vector<json> seen;
    // The elements come as pointers, so they are copied while the definition passed in is still
    // alive.
    for (const json* element : DefinitionElements(definition)) seen.push_back(*element);
    return seen;
  };
  EXPECT_THAT(names(json::parse(R"([{"name":"z"},{"name":"a"}])")),
              ElementsAre(json{{"name", "z"}}, json{{"name", "a"}}));
  // nlohmann's default object keeps its keys sorted, so "a" is visited first although the text
  // starts with "b".
  EXPECT_THAT(names(json::parse(R"({"b":{"name":"second"},"a":{"name":"first"}})")),
              ElementsAre(json{{"name", "first"}}, json{{"name", "second"}}));
  // Null gives no elements, while the number and the string below count as one element, which a
  // caller can then report as a faulty entry.
  EXPECT_THAT(names(nullptr), ElementsAre());
  EXPECT_THAT(names(json::array()), ElementsAre());
  EXPECT_THAT(names(5), ElementsAre(json(5)));
  EXPECT_THAT(names("text"), ElementsAre(json("text")));
}

TEST(ConfigModelTest, AbsentKeysTakeTheirDefaults) {
  const auto range = ReadEntry(json{{"type", "range"}});
  ASSERT_TRUE(range.ok()) << range.error;
  EXPECT_EQ(range.value->kind, EntryKind::Range);
  EXPECT_EQ(range.value->name, "fallback");
  EXPECT_EQ(range.value->label, "label");
  EXPECT_EQ(range.value->description, "");
  EXPECT_EQ(range.value->min, 0);
  EXPECT_EQ(range.value->max, 100);
  EXPECT_EQ(range.value->step, 5);
  EXPECT_EQ(range.value->rangeFallback, 10);

  const auto section = ReadEntry(json{{"type", "section"}});
  ASSERT_TRUE(section.ok());
  // A section without a label falls back to "section", where the range above falls back to
  // "label".
  EXPECT_EQ(section.value->label, "section");
  // A null pointer marks a section without children, so a caller has to check it before following
  // it.
  EXPECT_EQ(section.value->children, nullptr);

  const auto bare = ReadEntry(json::object());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value->type, "unknown");
  EXPECT_EQ(bare.value->kind, EntryKind::Unknown);

  const auto select = ReadEntry(json{{"type", "select"}});
  ASSERT_TRUE(select.ok());
  EXPECT_TRUE(select.value->options.empty());
  EXPECT_EQ(select.value->textFallback, "");
}

TEST(ConfigModelTest, RangeDefaultIsTruncatedTowardZero) {
  // Truncation differs from rounding down for negatives: -2.7 gives -2, not -3. The value 1e300
  // must come through unchanged, which rules out a detour through an integer type, as none could
  // hold it.
  const std::pair<json, double> cases[] = {{7.9, 7}, {2.7, 2}, {-2.7, -2}, {12, 12}, {1e300, 1e300}};
  for (const auto& [value, expected] : cases) {
    const auto entry = ReadEntry(json{{"type", "range"}, {"value", value}});
    ASSERT_TRUE(entry.ok()) << value;
    EXPECT_EQ(entry.value->rangeFallback, expected) << value;
  }
}

TEST(ConfigModelTest, KeysOfTheWrongTypeFailOnlyWhereTheTypeReadsThem) {
  struct Case {
    const char* entry;
    const char* error;  // empty: the entry reads fine
  };
  const Case cases[] = {
      {"5", "it is a number, not an object"},
      {"null", "it is null, not an object"},
      {"[]", "it is an array, not an object"},
      {R"({"type": 1})", R"("type" is not a string)"},
      {R"({"name": null})", R"("name" is not a string)"},
      {R"({"type": "section", "label": 5})", R"("label" is not a string)"},
      {R"({"description": false})", R"("description" is not a string)"},
      {R"({"type": "range", "min": true})", R"("min" is not a number)"},
      {R"({"type": "range", "step": "5"})", R"("step" is not a number)"},
      {R"({"type": "range", "value": "7"})", R"("value" is not a number)"},
      {R"({"type": "string", "value": 3})", R"("value" is not a string)"},
      {R"({"type": "string_multiline", "value": ["a"]})", R"("value" is not a string)"},
      {R"({"type": "select", "options": "a"})", R"("options" is not an array)"},
      {R"({"type": "select", "options": ["a", 2]})", R"(option 2 of "options" is not a string)"},
      // Keys a type does not use are never read.
      {R"({"type": "boolean", "value": "x", "min": "x"})", ""},
      {R"({"type": "colour", "value": "x"})", ""},
      {R"({"type": "file", "value": 5, "options": 1})", ""},
      {R"({"type": "section", "description": 3, "value": {}})", ""},
      {R"({"type": "mystery", "value": 5, "children": 1})", ""},
  };
  for (const auto& [text, error] : cases) {
    const auto entry = ReadEntry(json::parse(text));
    EXPECT_EQ(entry.error, error) << text;
    // ok() and the text are checked together, so a result can't fail without a reason or carry one
    // while claiming success.
    EXPECT_EQ(entry.ok(), std::string_view(error).empty()) << text;
  }
}

TEST(ConfigModelTest, PathsAreJoinedUnescapedAndReadAsPointers) {
  EXPECT_EQ(EntryPath("", "speed"), "/speed");
  EXPECT_EQ(EntryPath("/look/more", "x"), "/look/more/x");
  // The slash in the name is not escaped, so this path reads back as two steps, "a" and then "b".
  EXPECT_EQ(EntryPath("", "a/b"), "/a/b");

  using Tokens = std::vector<std::string>;
  EXPECT_EQ(PointerTokens("/look/tint"), (Tokens{"look", "tint"}));
  EXPECT_EQ(PointerTokens("/a~1b/c~0d"), (Tokens{"a/b", "c~d"}));
  // Decoding must not run twice over the same characters: "~0" becomes "~" and the "1" after it
  // stays, whereas a second pass would turn the resulting "~1" into a slash.
  EXPECT_EQ(PointerTokens("/~01"), (Tokens{"~1"}));
  // A lone slash is one step with an empty name; the empty pointer two lines down has no steps at
  // all.
  EXPECT_EQ(PointerTokens("/"), (Tokens{""}));
  EXPECT_EQ(PointerTokens("//x/"), (Tokens{"", "x", ""}));
  EXPECT_EQ(PointerTokens(""), Tokens{});
  // A pointer has to start with a slash, and a tilde must be followed by 0 or 1. These give
  // nullopt, which callers can tell apart from the valid empty list.
  for (const char* invalid : {"a", "/a~", "/a~2b", "/~x"}) EXPECT_EQ(PointerTokens(invalid), std::nullopt) << invalid;
}

// Values shaped like a wallpaper's, with every kind a lookup may meet on the way.
const json kValues = json::parse(R"({
  "speed": 7.9, "count": 30, "on": true, "half": 0.5, "one": 1.9, "minus": -1, "off": 0,
  "word": "abc", "look": {"tint": -16776961, "list": [10, 20]}, "number": 5, "text": "t"
})");

TEST(ConfigModelTest, PathsThatDoNotResolveGiveTheFallback) {
  // The ways to miss: an absent member, a step below a scalar, an index past the two-element list,
  // and list steps that are not plain indexes, such as "01" with its leading zero. They count as
  // "no value stored", not as errors.
  for (const char* pointer : {"/missing", "/look/missing", "/number/deeper", "/text/0", "/look/list/2",
                              "/look/list/01", "/look/list/-", "/look/list/x"}) {
    EXPECT_EQ(CurrentRange(kValues, pointer, 2).value, 2.0) << pointer;
    EXPECT_EQ(CurrentBoolean(kValues, pointer).value, false) << pointer;
    EXPECT_EQ(CurrentColour(kValues, pointer).value, 0) << pointer;
    EXPECT_EQ(CurrentText(kValues, pointer, "fb").value, "fb") << pointer;
  }
  // A good index does resolve, so the list pointers above fail because of their last step and not
  // because arrays are refused.
  EXPECT_EQ(CurrentRange(kValues, "/look/list/1", 2).value, 20.0);
}

TEST(ConfigModelTest, StoredValuesAreConvertedToTheEntrysKind) {
  // Only the entry's default is truncated; a stored 7.9 keeps its fraction.
  EXPECT_EQ(CurrentRange(kValues, "/speed", 7).value, 7.9);
  EXPECT_EQ(CurrentRange(kValues, "/count", 7).value, 30.0);

  // Numbers lose their fraction before they are compared with zero: 0.5 becomes 0 and reads false,
  // 1.9 becomes 1 and reads true, and -1 is true as well.
  const std::pair<const char*, bool> booleans[] = {
      {"/on", true}, {"/half", false}, {"/one", true}, {"/minus", true}, {"/off", false}};
  for (const auto& [pointer, on] : booleans) EXPECT_EQ(CurrentBoolean(kValues, pointer).value, on) << pointer;

  EXPECT_EQ(CurrentText(kValues, "/word", "").value, "abc");
  EXPECT_EQ(CurrentColour(kValues, "/look/tint").value, -16776961);
}

TEST(ConfigModelTest, ColourReadsTheLowBitsOfAnyNumberAndShowsItOpaque) {
  const Rgb red{255, 0, 0};
  // All of these end in the same low byte, 255, which is red. For example, -16776961 has the
  // 32-bit pattern 0xFF0000FF, the same as 4278190335, and 4294967551 is 2^32 + 255, whose upper
  // part is dropped.
  for (const json& stored : {json(4278190335u), json(-16776961), json(255), json(255.9), json(-16776961.5),
                             json(4294967551.0), json(9223372036854776063u)}) {
    const auto colour = CurrentColour(json{{"c", stored}}, "/c");
    ASSERT_TRUE(colour.ok()) << stored;
    EXPECT_EQ(DecodeColour(*colour.value), red) << stored;
  }
  // The arguments are alpha, red, green, blue, but red lands in the lowest byte and alpha in the
  // highest: 0xFF0000FF as a signed 32-bit number is -16776961.
  EXPECT_EQ(EncodeColour(255, 255, 0, 0), -16776961);
  EXPECT_EQ(EncodeColour(255, 0, 255, 0), -16711936);
  EXPECT_EQ(EncodeColour(255, 0, 0, 255), -65536);
  EXPECT_EQ(EncodeColour(0, 255, 0, 0), 255);
  // Alpha does not survive the round trip, as Rgb has no place for it.
  EXPECT_EQ(DecodeColour(EncodeColour(128, 1, 2, 3)), (Rgb{1, 2, 3}));
}

TEST(ConfigModelTest, WrongKindsBadPointersAndNonObjectValuesAreErrors) {
  // A value that is found but has the wrong kind is an error; the fallback is kept for paths that
  // lead nowhere.
  EXPECT_EQ(CurrentRange(kValues, "/word", 0).error, "the stored value is a string, not a number");
  EXPECT_EQ(CurrentRange(kValues, "/on", 0).error, "the stored value is a boolean, not a number");
  EXPECT_EQ(CurrentColour(kValues, "/on").error, "the stored value is a boolean, not a number");
  EXPECT_EQ(CurrentBoolean(kValues, "/word").error, "the stored value is a string, not a boolean or number");
  EXPECT_EQ(CurrentText(kValues, "/number", "").error, "the stored value is a number, not a string");
  EXPECT_EQ(CurrentText(kValues, "/look", "").error, "the stored value is an object, not a string");
  // A stored null counts as found, so it is an error too and does not give the fallback.
  EXPECT_EQ(CurrentText(json{{"s", nullptr}}, "/s", "").error, "the stored value is null, not a string");

  EXPECT_EQ(CurrentRange(kValues, "/a~b", 0).error, R"("/a~b" is not a valid JSON Pointer)");
  for (const json& values : {json::array({1, 2}), json(5), json("text")}) {
    EXPECT_EQ(CurrentBoolean(values, "/x").error, "the configuration values are not a JSON object") << values;
  }
}

TEST(ConfigModelTest, UpdateDocumentHoldsOnlyTheNewValueAndFlattensBackToItsPointer) {
  EXPECT_EQ(UpdateDocument("/look/tint", 255), (json{{"look", {{"tint", 255}}}}));
  // The dump is compared because json treats 30 and 30.0 as equal; only the text shows that the
  // number stayed a floating-point one.
  EXPECT_EQ(UpdateDocument("/speed", 30.0)->dump(), R"({"speed":30.0})");
  // Digit names stay member names rather than starting an array.
  EXPECT_EQ(UpdateDocument("/0/1", true), (json{{"0", {{"1", true}}}}));
  EXPECT_EQ(UpdateDocument("/bad~", 1), std::nullopt);

  // The controller applies an update by flattening it: each document must come back as
  // exactly one leaf at the pointer it was made for.
  for (const char* pointer : {"/speed", "/look/more/x", "/a~1b", "/c~0d", "/0", "/", "/x//y"}) {
    const auto document = UpdateDocument(pointer, "v");
    ASSERT_TRUE(document) << pointer;
    // flatten() escapes the names again: "/a~1b" is stored under the member "a/b" and comes out as
    // "/a~1b". The lone "/" stores the value under an empty name.
    EXPECT_EQ(document->flatten(), (json{{pointer, "v"}})) << pointer;
  }
}

}  // namespace
}  // namespace quor
