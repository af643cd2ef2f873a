#pragma once

namespace quor::platform {

// Start with the system: the current user's entry that starts this executable at login.
bool IsAutostartEnabled();
bool EnableAutostart();
bool DisableAutostart();

}  // namespace quor::platform
