#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The XDG autostart entry's text, apart from the file (tested on its own).
namespace quor::platform {

// The Exec value that starts `program` with no arguments: quoted per the desktop entry
// format (", `, $ and \ escaped inside the quotes, % doubled), then escaped as a string value
// (each backslash doubled). Empty when the path cannot stand on one line.
std::string AutostartExecValue(const std::filesystem::path& program);

// The TryExec value for `program`: the path as a string value (backslashes doubled, a space
// at either end written \s so no reader trims it). Desktops skip an entry whose TryExec
// program is gone, so the entry of a removed program starts nothing. Empty as above.
std::string AutostartTryExecValue(const std::filesystem::path& program);

// Whether an entry's text starts a program at login: an Exec key in its [Desktop Entry]
// group, and not switched off with Hidden=true or X-GNOME-Autostart-enabled=false.
bool AutostartEntryEnabled(std::string_view text);

// The executable to start at login for one whose /proc/self/exe reads `running`: after a
// package upgrade replaced it, the kernel names the old file "<path> (deleted)", and the new
// program stands at <path>.
std::filesystem::path ProgramToStart(const std::filesystem::path& running);

// Why `program` must not be started at login of user `uid`: the first part of its path (the
// file, or a folder above it) that someone other than root and that user could change, so
// that a program of theirs would start in our session. That is a part owned by another user,
// writable by its group (unless it is the owner's own private group), or writable by
// everyone, sticky or not: what lies under a sticky /tmp is gone after a reboot, and anyone
// may make it again. Nothing when every part is safe.
std::optional<std::string> UnsafeProgramLocation(const std::filesystem::path& program, uid_t uid);

// EnableAutostart for `program`: refused, with one log line, when UnsafeProgramLocation
// finds a reason.
bool EnableAutostartFor(const std::filesystem::path& program);

}  // namespace quor::platform
