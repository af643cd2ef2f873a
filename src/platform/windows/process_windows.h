#pragma once

#include <string>
#include <vector>

namespace quor::platform::win32 {

// The command line a process is started with: the arguments alone (the executable is
// named separately, so the line starts with the first argument), separated by one space.
// An argument made only of letters, digits and "-_.+=:," stays bare ("-wallpaper",
// "-monitor", "0"); any other (a path) is put in double quotes, with the escapes the
// system's argument splitting undoes, so no text inside it can end it or start another
// argument. The runner thus receives -wallpaper -game "<path>" -monitor <which>.
std::wstring BuildCommandLine(const std::vector<std::string>& arguments);

}  // namespace quor::platform::win32
