#include "platform/descriptors.h"

namespace quor::platform {

// Sockets and files are kernel handles here, limited only by the system's memory: there is
// no per-process allowance to raise.
std::uint64_t RaiseDescriptorLimit() { return 0; }

}  // namespace quor::platform
