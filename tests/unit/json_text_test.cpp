/*
 * Checks the parsing of JSON that comes from outside the program. Nesting is bounded, and errors
 * come back as text in the result, next to whatever was read before them, instead of as
 * exceptions. The lenient form differs in taking numbers too large for a double.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quor {
namespace {

using nlohmann::json;

// Nested(2) gives "[[1]]". A number inside adds no level, so JsonDepth of the parsed text equals
// the depth asked for.
std::string Nested(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseOutsideJsonTest, NestingIsBoundedBeforeItIsBuilt) {
  // The bound itself is accepted; one level more is refused.
  EXPECT_TRUE(ParseOutsideJson(Nested(kMaxJsonDepth)).ok());
  const ParsedJson deep = ParseOutsideJson(Nested(kMaxJsonDepth + 1));
  EXPECT_EQ(deep.error, "JSON nested deeper than 128 levels");
  // The frame that used to end the program: ~58,000 levels in one message.
  const ParsedJson attack = ParseOutsideJson("{\"type\":\"config\",\"value\":" + Nested(58000) + "}");
  ASSERT_FALSE(attack.ok());
  EXPECT_LE(JsonDepth(attack.value), kMaxJsonDepth);
  EXPECT_EQ(JsonDepth(json::parse(Nested(5))), 5);
  // An empty container already counts as one level, a bare number as none.
  EXPECT_EQ(JsonDepth(json::object()), 1);
  EXPECT_EQ(JsonDepth(json(3)), 0);
}

TEST(ParseOutsideJsonTest, TrailingTextAndErrorsAreReportedNotThrown) {
  EXPECT_FALSE(ParseOutsideJson("{} x").ok());
  EXPECT_TRUE(ParseOutsideJson("{} x", TrailingText::Ignore).ok());
  const ParsedJson broken = ParseOutsideJson("{\"a\": 1, \"b\": ");
  EXPECT_EQ(broken.error.rfind("[json.exception.parse_error.", 0), 0u) << broken.error;
  EXPECT_EQ(broken.value, (json{{"a", 1}, {"b", nullptr}})) << "what was read before the error";
  EXPECT_FALSE(ParseOutsideJson("").ok());
  EXPECT_FALSE(ParseOutsideJson("1e400").ok()) << "only the lenient form accepts overflow";
}

TEST(ParseOutsideJsonTest, LenientFormReadsOverflowingNumbersAsTheLargestOfTheirSign) {
  const double largest = std::numeric_limits<double>::max();
  const ParsedJson parsed =
      ParseOutsideJsonLenient(R"({"a": 1e400, "b": [-1E+500, 2], "c": "1e400", "d": 1e-400})");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  // Quoted "1e400" must stay text, so digits inside strings may not be touched. 1e-400 is too
  // small rather than too large and reads as 0.
  EXPECT_EQ(parsed.value, (json{{"a", largest}, {"b", json::array({-largest, 2})}, {"c", "1e400"}, {"d", 0.0}}));
  // Past a handful of such numbers the text is not worth a parse each.
  std::string many = "[";
  for (int i = 0; i < 100; ++i) many += "1e999,";
  // The last 0 follows the final comma, so the array is well formed and fails for its oversized
  // numbers alone.
  many += "0]";
  EXPECT_FALSE(ParseOutsideJsonLenient(many).ok());
}

}  // namespace
}  // namespace quor
