#include <sys/resource.h>

#include "platform/descriptors.h"

namespace quor::platform {

// The usual soft limit (1024) is kept low only for programs that still use select(); the
// hard limit is what the administrator allows us. Nothing in the program uses select(),
// and a child starts with its lowest descriptors free whatever its limit.
std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quor::platform
