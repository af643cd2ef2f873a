#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The program's command line: a few requests for the instance that runs, passed to it over
// the local message server. Every other argument is ignored, as it always was: session
// managers and old autostart entries pass arguments of their own.
namespace quor {

class Wallpaper;
namespace platform {
class Shell;
}

enum class CommandKind {
  Run,       // no request of ours: start as the program always did
  Help,      // print the help and exit, touching nothing
  Version,   // likewise, the version
  Set,       // show a file (a wallpaper of the library, or a picture or a video)
  Clear,     // clear the active wallpaper
  Next,      // the next wallpaper of the tray menu's list, wrapping
  Previous,  // the one before it
  Pause,     // keep the wallpaper still until Resume
  Resume,    // end a Pause
  Quit,      // end the running instance
  Invalid,   // one of our options, malformed: `error` says how
};

struct CommandLine {
  CommandKind kind = CommandKind::Run;
  std::string file;   // Set: the file as given
  std::string error;  // Invalid: why, one line
  // Run and the requests: options (arguments beginning with "-") that are none of ours,
  // ignored with a warning each.
  std::vector<std::string> unknown;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // nothing runs, or the request failed
inline constexpr int kExitUsage = 2;    // a malformed command line

inline constexpr const char* kProgramName = "quor-live-wallpaper";

// `arguments` without the program's own name. "--help" ("-h") wins over everything,
// "--version" ("-V") over the requests; two different requests, or "--set" without its file,
// are Invalid. "-session" and its value (a session manager's restart) pass in silence.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string HelpText();
std::string VersionText();

// The Set file made absolute against the caller's folder, in UTF-8 (empty for the others).
std::string AbsoluteFile(const CommandLine& command);

// The protocol's message for a request (Set, Clear, Next, Previous, Pause, Resume, Quit). Set's value is the
// path as a string when it is UTF-8, else the array of its bytes (each 0 to 255).
std::string RequestMessage(const CommandLine& command, const std::string& absoluteFile);

struct RemoteOutcome {
  enum class Status {
    Done,        // the instance carried it out
    NotRunning,  // nothing listens on the port
    Failed,      // the instance, or the way to it, failed: `reason` says why
  };
  Status status = Status::Failed;
  std::string reason;  // one line, for standard error
};

// Sends a request to the instance serving 127.0.0.1:`port` and waits for its answer (and,
// for Quit, until the instance has let go of the connection), each wait bounded. Nothing is
// sent to a server whose end of the connection is not held by this user.
RemoteOutcome SendToRunningInstance(const CommandLine& command, std::uint16_t port,
                                    std::chrono::milliseconds answerLimit = std::chrono::seconds(120));

// What main does with the command line before anything else: prints the help or version,
// reports a malformed line, or hands a request to the running instance, and gives the exit
// code; nothing when the program is to start (no request, or "--set" while no instance
// runs and the file can be shown). Help and version touch no file.
std::optional<int> RunCommandLine(const CommandLine& command, std::ostream& out, std::ostream& err,
                                  std::uint16_t port);

// "--set" while no instance ran: once the controller is up, the file is shown; a failure is
// written to `err` and shown in a message box (the program keeps running).
void OpenAtStart(Wallpaper& wallpaper, const CommandLine& command, std::ostream& err, platform::Shell* shell);

}  // namespace quor
