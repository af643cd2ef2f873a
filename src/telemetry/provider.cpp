#include "telemetry/provider.h"

namespace quor {

std::shared_ptr<IProvider> CreateProvider(std::string_view name) {
  // The system providers are registered here as they are built; until then every name
  // reads as unknown and no poller is started for it.
  (void)name;
  return nullptr;
}

}  // namespace quor
