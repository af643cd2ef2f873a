#pragma once

#include <cstdint>

// The process's allowance of open descriptors (files, sockets).
namespace quor::platform {

// Raises the process's own limit of open descriptors as far as the system lets it without
// privileges, so a burst of local clients does not starve the rest of the program. Returns
// the limit in force afterwards; 0 when it is unknown.
std::uint64_t RaiseDescriptorLimit();

}  // namespace quor::platform
