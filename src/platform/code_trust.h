#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quor::platform {

// SHA-1 thumbprint of a certificate.
using Thumbprint = std::array<std::uint8_t, 20>;

// What is appended to a runner's address to reach its detached signature; empty where the
// signature is embedded in the executable itself.
std::string_view DetachedSignatureSuffix();

// True only when `file` is covered by a valid signature (embedded, or `detachedSignature`
// where signatures are published beside the file) and the signer's certificate has the
// `pinned` thumbprint. Never throws.
bool IsFileTrusted(const std::filesystem::path& file, std::span<const std::uint8_t> detachedSignature,
                   const Thumbprint& pinned);

}  // namespace quor::platform
