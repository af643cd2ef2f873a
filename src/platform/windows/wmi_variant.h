#pragma once

// The VARIANT a WMI property arrives in, as the port hands it to the core (Windows only;
// separate so the tests can check the conversion without a WMI service).
#include <windows.h>
#include <oaidl.h>

#include "platform/wmi.h"

namespace quor::platform {

// VT_NULL and VT_EMPTY: Null; VT_I4: Int32; VT_BSTR: Text (UTF-16 to UTF-8, invalid
// UTF-16 as U+FFFD); VT_BOOL: Bool; anything else (VT_I2, VT_UI1, VT_R8, arrays...): Other.
WmiVariant FromVariant(const VARIANT& value);

}  // namespace quor::platform
