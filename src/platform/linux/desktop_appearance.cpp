/*
 * Combines three sources into one yes or no on a dark look: the settings portal over the session
 * bus, GTK's configuration, and a fallback the caller passes in. DesktopPrefersDark gathers the
 * raw inputs through the helpers that touch the bus, the environment and the disk.
 * SchemeFromPortal and SchemeFromGtk turn them into ColourScheme values, and PrefersDark ranks
 * those. These last three work on their arguments alone and keep no state.
 */
#include "platform/linux/desktop_appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/files.h"

namespace quor::platform {
namespace {

// The portal answers at once or not at all: a desktop without one must not slow the window.
constexpr int kPortalTimeoutMs = 300;
constexpr std::size_t kLargestSettingsIni = 64 * 1024;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Only the end of the name counts: "Adwaita-dark" and "Adwaita:dark" match, "Arc-Darker" does not.
bool DarkThemeName(std::string_view name) {
  const std::string lower = Lower(Trim(name));
  return lower.ends_with("-dark") || lower.ends_with(":dark") || lower.ends_with("_dark") || lower == "dark";
}

std::optional<std::uint32_t> PortalColourScheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage read = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  const QDBusMessage answer = bus.call(read, QDBus::Block, kPortalTimeoutMs);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
  // A variant holding a variant holding the number.
  QVariant value = answer.arguments().first();
  // Unwraps at most two layers and stops early at a plain value, so a singly wrapped number is
  // read too.
  for (int depth = 0; depth < 2 && value.canConvert<QDBusVariant>(); ++depth) value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint number = value.toUInt(&ok);
  return ok ? std::optional<std::uint32_t>(number) : std::nullopt;
}

std::string GtkSettingsIni() {
  std::filesystem::path folder;
  // A relative XDG_CONFIG_HOME is passed over like an unset one, and HOME is tried instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    folder = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    folder = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  // The first file that can be read is used whole; the two are not merged, so a gtk-4.0 file
  // without a theme still hides the gtk-3.0 one.
  for (const char* version : {"gtk-4.0", "gtk-3.0"}) {
    FileContents file = ReadRegularFile(folder / version / "settings.ini", kLargestSettingsIni);
    if (file.bytes) return std::move(*file.bytes);
  }
  return {};
}

}  // namespace

// An empty optional equals neither number, so a failed query ends up as NoPreference, just like 0
// or an unknown value.
ColourScheme SchemeFromPortal(std::optional<std::uint32_t> value) {
  if (value == 1u) return ColourScheme::Dark;
  if (value == 2u) return ColourScheme::Light;
  return ColourScheme::NoPreference;
}

ColourScheme SchemeFromGtk(std::string_view settingsIni, std::string_view gtkThemeVariable) {
  // GTK_THEME overrides the settings file, as it does for GTK itself.
  if (!Trim(gtkThemeVariable).empty()) return DarkThemeName(gtkThemeVariable) ? ColourScheme::Dark : ColourScheme::Light;
  std::optional<ColourScheme> theme;
  bool preferDark = false;
  std::size_t start = 0;
  // With "a\nb" (size 3), start goes 0, 2, 4: the last line needs no newline, and stepping past
  // the end is what stops the loop.
  while (start <= settingsIni.size()) {
    const std::size_t end = std::min(settingsIni.find('\n', start), settingsIni.size());
    const std::string_view line = Trim(settingsIni.substr(start, end - start));
    start = end + 1;
    const auto equals = line.find('=');
    // Section headers such as "[Settings]" hold no equals sign and are skipped here; keys are
    // therefore matched in any section, and a later duplicate wins.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (key == "gtk-theme-name") {
      theme = DarkThemeName(value) ? ColourScheme::Dark : ColourScheme::Light;
    } else if (key == "gtk-application-prefer-dark-theme") {
      const std::string lower = Lower(value);
      preferDark = lower == "true" || lower == "1";
    }
  }
  // The prefer-dark switch beats a light theme name, but switched off it says nothing: without a
  // theme name the result is NoPreference, not Light.
  if (preferDark) return ColourScheme::Dark;
  return theme.value_or(ColourScheme::NoPreference);
}

// An explicit Light also ends the search: portal Light with GTK Dark gives false.
bool PrefersDark(ColourScheme portal, ColourScheme gtk, bool paletteIsDark) {
  for (const ColourScheme scheme : {portal, gtk}) {
    if (scheme != ColourScheme::NoPreference) return scheme == ColourScheme::Dark;
  }
  return paletteIsDark;
}

// Both sources are read before they are ranked, so the GTK file is opened even when the portal has
// answered, and the caller may block for the portal's time-out.
bool DesktopPrefersDark(bool paletteIsDark) {
  const char* gtkTheme = std::getenv("GTK_THEME");
  return PrefersDark(SchemeFromPortal(PortalColourScheme()),
                     SchemeFromGtk(GtkSettingsIni(), gtkTheme != nullptr ? gtkTheme : ""), paletteIsDark);
}

}  // namespace quor::platform
