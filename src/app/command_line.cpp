#include "app/command_line.h"

#include <nlohmann/json.hpp>

#include <array>
#include <ostream>
#include <filesystem>
#include <utility>

#include "app/own_wallpapers.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/product.h"
#include "net/command_messages.h"
#include "net/frame_reader.h"
#include "platform/loopback_client.h"
#include "platform/shell.h"

namespace quor {

using nlohmann::json;

namespace {

struct Request {
  const char* option;
  CommandKind kind;
};
constexpr std::array kRequests{Request{"--set", CommandKind::Set}, Request{"--clear", CommandKind::Clear},
                               Request{"--next", CommandKind::Next}, Request{"--previous", CommandKind::Previous},
                               Request{"--pause", CommandKind::Pause}, Request{"--resume", CommandKind::Resume},
                               Request{"--quit", CommandKind::Quit}};

const char* TypeOf(CommandKind kind) {
  switch (kind) {
    case CommandKind::Set: return command_message::kOpenWallpaper;
    case CommandKind::Clear: return command_message::kClearWallpaper;
    case CommandKind::Next: return command_message::kNextWallpaper;
    case CommandKind::Previous: return command_message::kPreviousWallpaper;
    case CommandKind::Pause: return command_message::kPauseWallpaper;
    case CommandKind::Resume: return command_message::kResumeWallpaper;
    case CommandKind::Quit: return command_message::kQuit;
    default: return "";
  }
}

std::string Frame(std::string_view text) {
  std::string frame(4, '\0');
  const auto size = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  frame.append(text);
  return frame;
}

// The instance's frames, each wait bounded.
class Reader {
 public:
  explicit Reader(platform::TcpConnection& connection) : connection_(connection) {}

  enum class Got { Frame, Closed, TimedOut, Broken };
  Got Next(std::chrono::steady_clock::time_point deadline, std::string& text) {
    while (true) {
      const auto frame = frames_.Next();
      if (frame.status == FrameReader::Status::Frame) {
        text.assign(frame.text);
        return Got::Frame;
      }
      if (frame.status != FrameReader::Status::NeedMore) return Got::Broken;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Got::TimedOut;
      const platform::IoResult got = connection_.Receive(buffer_, left);
      if (got.timedOut) return Got::TimedOut;
      if (got.bytes <= 0) return Got::Closed;
      frames_.Append(std::span<const char>(buffer_.data(), static_cast<std::size_t>(got.bytes)));
    }
  }

 private:
  platform::TcpConnection& connection_;
  FrameReader frames_;
  std::array<char, 65536> buffer_{};
};

bool IsUtf8(const std::string& text) {
  try {
    (void)json(text).dump();  // the strict printer refuses malformed UTF-8
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

std::string TypeOfMessage(const json& message) {
  if (!message.is_object()) return {};
  const auto type = message.find("type");
  return type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
}

// Owns the socket library's set-up for one request.
class Sockets {
 public:
  Sockets() { started_ = platform::StartSockets(error_); }
  ~Sockets() {
    if (started_) platform::StopSockets();
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  bool started() const { return started_; }
  int error() const { return error_; }

 private:
  bool started_ = false;
  int error_ = 0;
};

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kGreetingLimit = std::chrono::seconds(5);
constexpr auto kQuitLimit = std::chrono::seconds(15);
// Opening a large video copies it first, which may take minutes: the wait goes on while the
// instance still answers on a connection of its own, up to this long in all.
constexpr auto kLongestOpen = std::chrono::minutes(30);

}  // namespace

std::string AbsoluteFile(const CommandLine& command) {
  if (command.kind != CommandKind::Set) return {};
  // The instance runs in another folder: a relative name means the caller's folder. Not
  // normalised: "link/../x.png" is the x.png beside the link's target, as the shell means it.
  std::error_code error;
  const std::filesystem::path file = PathFromUtf8(command.file);
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  return PathToUtf8(error ? file : absolute);
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  bool help = false;
  bool version = false;
  CommandLine request;
  std::string conflict;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
      continue;
    }
    if (argument == "--version" || argument == "-V") {
      version = true;
      continue;
    }
    if (argument == "-session") {
      // A session manager restarting the program names its session: nothing of ours.
      ++i;
      continue;
    }
    bool ours = false;
    for (const Request& known : kRequests) {
      const std::string_view option = known.option;
      const bool withValue = known.kind == CommandKind::Set && argument.starts_with(std::string(option) + "=");
      if (argument != option && !withValue) continue;
      ours = true;
      if (request.kind != CommandKind::Run) {
        conflict = "only one of --set, --clear, --next, --previous, --pause, --resume and --quit at a time";
        break;
      }
      request.kind = known.kind;
      if (known.kind != CommandKind::Set) break;
      if (withValue) {
        request.file = argument.substr(option.size() + 1);
      } else if (i + 1 < arguments.size()) {
        request.file = arguments[++i];
      }
      if (request.file.empty()) conflict = "--set needs a file";
      break;
    }
    if (!ours && argument.size() > 1 && argument.front() == '-') request.unknown.push_back(argument);
  }
  if (help) return {CommandKind::Help, {}, {}, {}};
  if (version) return {CommandKind::Version, {}, {}, {}};
  if (!conflict.empty()) return {CommandKind::Invalid, {}, conflict, {}};
  return request;
}

std::string HelpText() {
  return std::string("Usage: ") + kProgramName + " [OPTION]\n" +
         "Shows still images, videos and live wallpapers behind the desktop icons, with a tray icon\n"
         "to choose them.\n"
         "\n"
         "Without an option the program starts (and ends an instance that already runs). The\n"
         "options below ask the running instance instead:\n"
         "\n"
         "  --set FILE    show FILE: a wallpaper of the library (its picture, video or game\n"
         "                file), or any picture or video, which becomes one of your own\n"
         "                wallpapers; starts the program when it is not running\n"
         "  --clear       clear the active wallpaper\n"
         "  --next        show the next wallpaper of the tray menu's list\n"
         "  --previous    show the wallpaper before it\n"
         "  --pause       keep the wallpaper still (its last picture stays) until --resume\n"
         "  --resume      play it again after --pause or the tray's Pause\n"
         "  --quit        end the running instance\n"
         "  -h, --help    show this help and exit\n"
         "  -V, --version show the version and exit\n"
         "\n"
         "Other arguments are ignored (an unknown option with a warning). Requests go only to an\n"
         "instance of the same user, and only such an instance takes them.\n"
         "\n"
         "Exit status: 0 on success; 1 when no instance runs or the request failed (the reason\n"
         "is written to standard error); 2 for a malformed command line.\n";
}

std::string VersionText() {
  // "v0.0.32" as the program names itself; the number alone for tools that read it.
  std::string_view version = product::kVersionName;
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(kProgramName) + " " + std::string(version) + "\n" + product::kName + " (" +
         product::kRelease + ")\n";
}

std::string RequestMessage(const CommandLine& command, const std::string& absoluteFile) {
  json message{{"type", TypeOf(command.kind)}};
  if (command.kind == CommandKind::Set) {
    if (IsUtf8(absoluteFile)) {
      message["value"] = absoluteFile;
    } else {
      // JSON strings are UTF-8, file names any bytes: such a name goes as its bytes.
      json bytes = json::array();
      for (const char c : absoluteFile) bytes.push_back(static_cast<unsigned char>(c));
      message["value"] = std::move(bytes);
    }
  }
  return CompactJson(message);
}

namespace {

// Whether the instance on `port` still answers a ping on a new connection (its other
// connections' threads are free while one request takes long), and is of our own user.
bool InstanceStillAnswers(std::uint16_t port) {
  platform::ConnectResult connected = platform::ConnectToLoopback(port, kConnectLimit);
  if (!connected.connection) return false;
  Reader reader(*connected.connection);
  std::string text;
  if (reader.Next(std::chrono::steady_clock::now() + kGreetingLimit, text) != Reader::Got::Frame) return false;
  if (connected.connection->ServerUser().owner != platform::PeerUser::Owner::Same) return false;
  const std::string ping = Frame(R"({"type":"ping"})");
  if (connected.connection->Send(std::span<const char>(ping)).bytes != static_cast<int>(ping.size())) return false;
  const auto deadline = std::chrono::steady_clock::now() + kGreetingLimit;
  while (reader.Next(deadline, text) == Reader::Got::Frame) {
    if (TypeOfMessage(ParseOutsideJson(text).value) == "pong") return true;
  }
  return false;
}

}  // namespace

RemoteOutcome SendToRunningInstance(const CommandLine& command, std::uint16_t port,
                                    std::chrono::milliseconds answerLimit) {
  using Status = RemoteOutcome::Status;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  Sockets sockets;
  if (!sockets.started()) return {Status::Failed, "couldn't start the socket library (error " + std::to_string(sockets.error()) + ")"};
  platform::ConnectResult connected = platform::ConnectToLoopback(port, kConnectLimit);
  if (!connected.connection) {
    if (connected.refused) return {Status::NotRunning, "the program is not running"};
    return {Status::Failed, "couldn't reach the program on " + where + " (error " + std::to_string(connected.error) + ")"};
  }
  platform::LoopbackConnection& connection = *connected.connection;
  Reader reader(connection);
  std::string text;

  // Our server greets every client first; another user's instance closes the connection.
  const auto greeted = reader.Next(std::chrono::steady_clock::now() + kGreetingLimit, text);
  if (greeted == Reader::Got::Closed) {
    return {Status::Failed, "the program on " + where + " refused the request (it serves only its own user)"};
  }
  if (greeted == Reader::Got::TimedOut) return {Status::Failed, "something else listens on " + where};
  // Anyone can take the port first: the request (a path of ours, or "quit") goes only to our
  // own user. Asked now that the server has written, so it has accepted the connection.
  const platform::PeerUser server = connection.ServerUser();
  if (server.owner == platform::PeerUser::Owner::Other) {
    return {Status::Failed, where + " is served by a program of another user (" + server.detail +
                                "), not by yours: nothing was sent to it"};
  }
  if (server.owner != platform::PeerUser::Owner::Same) {
    return {Status::Failed, "couldn't tell whose program listens on " + where + " (" + server.detail +
                                "): nothing was sent to it"};
  }
  if (greeted != Reader::Got::Frame || TypeOfMessage(ParseOutsideJson(text).value) != "connected") {
    return {Status::Failed, "something else listens on " + where};
  }

  // A ping after the request: an instance that does not know the request answers the ping
  // first, so an older version is told apart from a slow answer.
  const std::string request = Frame(RequestMessage(command, AbsoluteFile(command))) + Frame(R"({"type":"ping"})");
  for (std::size_t sent = 0; sent < request.size();) {
    const platform::IoResult wrote = connection.Send(std::span<const char>(request).subspan(sent));
    if (wrote.bytes <= 0) return {Status::Failed, "the connection to the program broke"};
    sent += static_cast<std::size_t>(wrote.bytes);
  }

  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + answerLimit;
  while (true) {
    switch (reader.Next(deadline, text)) {
      case Reader::Got::Frame: break;
      case Reader::Got::TimedOut:
        // A file being copied: still at work as long as the instance answers otherwise.
        if (command.kind == CommandKind::Set && std::chrono::steady_clock::now() - started < kLongestOpen &&
            InstanceStillAnswers(port)) {
          deadline = std::chrono::steady_clock::now() + answerLimit;
          continue;
        }
        return {Status::Failed, "the program did not answer in time"};
      case Reader::Got::Closed:
      case Reader::Got::Broken:
        // Ending, the instance may close before its answer is out: that is what was asked.
        if (command.kind == CommandKind::Quit) return {Status::Done, {}};
        return {Status::Failed, "the program closed the connection before answering"};
    }
    const json message = ParseOutsideJson(text).value;
    const std::string type = TypeOfMessage(message);
    if (type == "pong") return {Status::Failed, "the running program is an older version that does not take this request"};
    if (type != command_message::kResult) continue;  // broadcasts meant for wallpapers
    const json value = message.value("value", json::object());
    const bool ok = value.is_object() && value.value("ok", false);
    if (!ok) {
      std::string error = value.is_object() && value.contains("error") && value["error"].is_string()
                              ? value["error"].get<std::string>()
                              : std::string("the request failed");
      return {Status::Failed, error};
    }
    break;
  }

  if (command.kind == CommandKind::Quit) {
    // Done once the instance has closed its connections, that is, once it is ending.
    const auto quitDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuitLimit);
    while (true) {
      const auto got = reader.Next(quitDeadline, text);
      if (got == Reader::Got::Frame) continue;
      if (got == Reader::Got::TimedOut) return {Status::Failed, "the program agreed to end but is still running"};
      break;
    }
  }
  return {Status::Done, {}};
}

std::optional<int> RunCommandLine(const CommandLine& command, std::ostream& out, std::ostream& err,
                                  std::uint16_t port) {
  const std::string prefix = std::string(kProgramName) + ": ";
  switch (command.kind) {
    case CommandKind::Help: out << HelpText() << std::flush; return kExitSuccess;
    case CommandKind::Version: out << VersionText() << std::flush; return kExitSuccess;
    case CommandKind::Invalid:
      err << prefix << command.error << " (see " << kProgramName << " --help)\n" << std::flush;
      return kExitUsage;
    default: break;
  }
  // Arguments that are not ours are ignored, but a mistyped option should not pass unseen.
  for (const std::string& unknown : command.unknown) {
    err << prefix << "ignoring the unknown option " << unknown << " (see " << kProgramName << " --help)\n";
  }
  err << std::flush;
  if (command.kind == CommandKind::Run) return std::nullopt;
  const RemoteOutcome outcome = SendToRunningInstance(command, port);
  if (outcome.status == RemoteOutcome::Status::Done) return kExitSuccess;
  if (outcome.status == RemoteOutcome::Status::NotRunning && command.kind == CommandKind::Set) {
    // Nothing runs: this process becomes the program, with that wallpaper, when it can be one.
    const std::string file = AbsoluteFile(command);
    if (const auto problem = CheckFileBeforeStart(PathFromUtf8(file))) {
      err << prefix << file << ": " << *problem << "\n" << std::flush;
      return kExitFailure;
    }
    return std::nullopt;
  }
  err << prefix << outcome.reason << "\n" << std::flush;
  return kExitFailure;
}

void OpenAtStart(Wallpaper& wallpaper, const CommandLine& command, std::ostream& err, platform::Shell* shell) {
  if (command.kind != CommandKind::Set) return;
  const std::filesystem::path file = PathFromUtf8(AbsoluteFile(command));
  const OpenResult opened = OpenWallpaperFile(wallpaper, file);
  if (opened.ok) return;
  err << kProgramName << ": " << PathToUtf8(file) << ": " << opened.error << "\n" << std::flush;
  if (!opened.told && shell) shell->ShowMessage(OpenFailureMessage(opened, file), product::kName, platform::MessageIcon::Error);
}

}  // namespace quor
