#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quor {

// Paths travel as UTF-8 in JSON and over the wire; these convert without going through
// the system's narrow code page (which on Windows cannot represent every path).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Orders UTF-8 texts as their UTF-16 forms compare unit by unit (the order names are
// sorted in everywhere, whatever the platform's own string type).
bool Utf16Less(std::string_view a, std::string_view b);

}  // namespace quor
