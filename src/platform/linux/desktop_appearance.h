#pragma once

// Whether the desktop asks applications for a dark look: the freedesktop appearance setting
// (through the settings portal), or the GTK theme where that is all the desktop says, or the
// toolkit's palette as the last word.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quor::platform {

enum class ColourScheme { NoPreference, Dark, Light };

// The portal's "color-scheme" value of "org.freedesktop.appearance": 1 dark, 2 light.
ColourScheme SchemeFromPortal(std::optional<std::uint32_t> value);
// GTK's settings.ini text and the GTK_THEME variable: a "-dark"/":dark" theme or
// gtk-application-prefer-dark-theme set to true.
ColourScheme SchemeFromGtk(std::string_view settingsIni, std::string_view gtkThemeVariable);
// The first of portal, GTK, and `paletteIsDark` that has a preference.
bool PrefersDark(ColourScheme portal, ColourScheme gtk, bool paletteIsDark);

// Asked once per process (the session bus with a short time-out, then the files).
bool DesktopPrefersDark(bool paletteIsDark);

}  // namespace quor::platform
