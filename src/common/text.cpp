/*
 * Converts UTF-8 text to and from filesystem paths, and to UTF-16 for sorting. The path functions
 * go through char8_t strings, which the standard library reads and writes as UTF-8 on every
 * platform. The UTF-16 decoder accepts any bytes, and the ordering function falls back on it when
 * a text is not pure ASCII.
 */
#include "common/text.h"

namespace quor {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // No sequence gives more units than it has bytes (four bytes give two units), so the buffer
  // never grows.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    char32_t code = 0xFFFD;
    std::size_t length = 1;
    if (byte < 0x80) {
      code = byte;
    } else {
      std::size_t extra = 0;
      char32_t minimum = 0;
      if ((byte & 0xE0) == 0xC0) {
        extra = 1, code = byte & 0x1F, minimum = 0x80;
      } else if ((byte & 0xF0) == 0xE0) {
        extra = 2, code = byte & 0x0F, minimum = 0x800;
      } else if ((byte & 0xF8) == 0xF0) {
        extra = 3, code = byte & 0x07, minimum = 0x10000;
      }
      bool valid = extra > 0 && i + extra < utf8.size();
      for (std::size_t k = 1; valid && k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        if ((next & 0xC0) != 0x80) valid = false;
        code = (code << 6) | (next & 0x3F);
      }
      // Refuses overlong forms (C0 80 would decode to 0, below 0x80), surrogates and values past
      // U+10FFFF.
      if (valid && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
        valid = false;
      }
      if (valid) {
        length = extra + 1;
      } else {
        // `length` is still 1, so decoding resumes at the very next byte: a cut-off E2 82 gives
        // two U+FFFD.
        code = 0xFFFD;
      }
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

bool Utf16Less(std::string_view a, std::string_view b) {
  // Byte order equals code point order, which differs from UTF-16 order only once a
  // supplementary character meets one in U+E000..U+FFFF; stay on bytes for pure ASCII.
  const auto ascii = [](std::string_view text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (ascii(a) && ascii(b)) return a < b;
  // U+1F600 (first unit D83D) sorts before U+FF5E here, although its bytes sort after.
  return Utf8ToUtf16(a) < Utf8ToUtf16(b);
}

}  // namespace quor
