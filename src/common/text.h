#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quor {

// Paths travel as UTF-8 in JSON and over the wire; these convert without going through
// the system's narrow code page (which on Windows cannot represent every path).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

}  // namespace quor
