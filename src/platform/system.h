#pragma once

#include <filesystem>
#include <string_view>

namespace quor::platform {

// Ends the process with a short message for the user: on standard error, and in a message
// box until the user closes it when a display exists (called on the UI thread, or before
// the application is made). Nothing else of the program runs on.
[[noreturn]] void FatalAppExit(std::string_view message);
// The same, with a second line after the message on standard error and in the log: what is
// missing and what the user can do (the message itself stays as it is).
[[noreturn]] void FatalAppExit(std::string_view message, std::string_view advice);

// "linux" or "windows": the platform name reported to services.
std::string_view PlatformName();

// Runner executables on this platform: the program's own and downloaded ones
// ("lw-runner"), the member of a manifest's "download_url" object that names this
// platform's build, and where an IDE runtime folder keeps its runner.
std::string_view RunnerExecutableName();
std::string_view RunnerDownloadUrlKey();
std::filesystem::path RuntimeRunnerRelativePath();

// The tray's start-with-the-system entry, named as the system's users know it.
std::string_view StartWithSystemLabel();

}  // namespace quor::platform
