#pragma once

// Pieces of the Windows shell that the tests reach directly (never included by the core).
#include <windows.h>

#include <string_view>
#include <vector>

#include "app/tray_menu.h"

namespace quor::platform::win32 {

// The tray's popup menu from the model: labels converted to UTF-16 (the model's "&&" and
// "&x" markers are the menu's own), check marks, radio marks, disabled and greyed items,
// separators and submenus. The caller destroys it with DestroyMenu.
HMENU BuildPopupMenu(const std::vector<MenuItem>& items);

// Only http and https addresses are opened: anything else (a file, a program, another
// protocol's handler) could run a program.
bool IsWebPageAddress(std::string_view address);

// The tray icon: the executable's icon resource 132 when it has one, else one drawn here.
// The caller destroys it with DestroyIcon.
HICON LoadProgramIcon(HINSTANCE instance);

}  // namespace quor::platform::win32
