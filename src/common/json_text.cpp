/*
 * Parses JSON text with a bound on nesting and reports failure through an error string instead of
 * an exception. Both entry points go through Parse, which feeds the library's SAX events to
 * BoundedDomBuilder. The lenient one uses the overflow recorded there to replace the number in the
 * text and parse again. JsonDepth measures a value that is already built.
 */
#include "common/json_text.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace quor {
namespace {

using nlohmann::json;

// Builds the document like the library's own parser, but refuses a level deeper than the
// bound and remembers where a number overflowed.
class BoundedDomBuilder {
 public:
  // The false turns off exceptions in the library's builder.
  BoundedDomBuilder(json& result, int maxDepth) : dom_(result, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const std::string& text) { return dom_.number_float(value, text); }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool key(std::string& value) { return dom_.key(value); }
  // The depth is checked before the library's builder sees the new level, and returning false from
  // an event ends the parse.
  bool start_object(std::size_t size) { return Enter() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return Enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& failure) {
    // Keeps the first error.
    if (error_.empty()) error_ = failure.what();
    // Id 406 is the library's number overflow error; the token is kept so the lenient parse can
    // find it in the text.
    if (failure.id == 406) overflow_ = Overflow{position, token};
    return false;
  }

  struct Overflow {
    std::size_t position;  // characters read when the number was refused
    std::string token;
  };
  const std::string& error() const { return error_; }
  const std::optional<Overflow>& overflow() const { return overflow_; }

 private:
  bool Enter() {
    // With a bound of 2, [[1]] passes and [[[1]]] is refused at its third bracket.
    if (++depth_ > maxDepth_) {
      error_ = fmt::format("JSON nested deeper than {} levels", maxDepth_);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const int maxDepth_;
  int depth_ = 0;
  std::string error_;
  std::optional<Overflow> overflow_;
};

ParsedJson Parse(std::string_view text, TrailingText trailing, int maxDepth,
                 std::optional<BoundedDomBuilder::Overflow>* overflow) {
  ParsedJson parsed;
  BoundedDomBuilder builder(parsed.value, maxDepth);
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json,
                                  trailing == TrailingText::Refuse);
  // On failure the value may hold the part built so far, so callers must check the error before
  // using it.
  if (!ok) {
    parsed.error = builder.error().empty() ? std::string("JSON parse error") : builder.error();
    if (overflow != nullptr) *overflow = builder.overflow();
  }
  return parsed;
}

}  // namespace

ParsedJson ParseOutsideJson(std::string_view text, TrailingText trailing, int maxDepth) {
  return Parse(text, trailing, maxDepth, nullptr);
}

ParsedJson ParseOutsideJsonLenient(std::string_view text, TrailingText trailing, int maxDepth) {
  std::string patched;
  std::string_view current = text;
  // Each round replaces one overflowing number. A few are a hand-edited value; a text full of
  // them is not worth a parse per number.
  constexpr int kMaxReplacements = 64;
  for (int round = 0;; ++round) {
    std::optional<BoundedDomBuilder::Overflow> overflow;
    ParsedJson parsed = Parse(current, trailing, maxDepth, &overflow);
    // Other errors come back as they are; after 64 replacements, a further overflow is returned as
    // the error.
    if (parsed.ok() || !overflow || overflow->token.empty() || round == kMaxReplacements) return parsed;
    // The lexer has read the token (and perhaps one character more) when it is refused.
    const std::size_t limit = std::min(current.size(), overflow->position + 1);
    // The last match within the text read so far is the refused number. In ["1e999", 1e999] a
    // search from the front would hit the string instead.
    const std::size_t at = current.substr(0, limit).rfind(overflow->token);
    if (at == std::string_view::npos) return parsed;
    const bool negative = overflow->token.front() == '-';
    const std::string largest = fmt::format("{}{}", negative ? "-" : "", std::numeric_limits<double>::max());
    std::string next(current.substr(0, at));
    next += largest;
    next += current.substr(at + overflow->token.size());
    // `current` may view `patched`, so the new text is finished in `next` before the old one is
    // overwritten.
    patched = std::move(next);
    current = patched;
  }
}

// A scalar gives 0, [] gives 1 and [[1]] gives 2. The walk stops at the first level beyond the
// limit: with a limit of 3, a value 10 levels deep returns 4, so such a result means "too deep",
// not the real depth.
int JsonDepth(const json& value, int limit) {
  if (!value.is_structured() || value.empty()) return value.is_structured() ? 1 : 0;
  // Iterative, so a value deeper than any stack is still measured safely.
  struct Frame {
    const json* node;
    int depth;
  };
  std::vector<Frame> pending{{&value, 1}};
  int deepest = 0;
  while (!pending.empty()) {
    const Frame frame = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, frame.depth);
    if (deepest > limit) return deepest;
    for (const auto& child : *frame.node) {
      if (child.is_structured()) pending.push_back({&child, frame.depth + 1});
    }
  }
  return deepest;
}

}  // namespace quor
