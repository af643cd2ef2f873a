#pragma once

#include <filesystem>
#include <string_view>

namespace quor::platform {

enum class FileMode {
  Binary,
  Text,  // "\n" becomes the platform's line end
};

// Replaces `target` with `contents` so that readers see either the old or the new file,
// never a part of one, and a crash midway keeps the old file. The temporary file lives
// in the target's folder. False when anything failed; the target is then untouched.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         FileMode mode);

}  // namespace quor::platform
