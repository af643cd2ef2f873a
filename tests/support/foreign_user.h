#pragma once

// A process of another user of the machine, for the tests of who may talk to whom over the
// loopback port. The tests run as root, so a forked child can become "nobody".
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace quor::test {

inline constexpr uid_t kNobody = 65534;

// Exit codes of the other user's child process.
enum ChildOutcome : int {
  kClosedWithoutAWord = 0,  // the other side closed the connection before sending anything
  kGotBytes = 1,
  kNoAnswer = 2,
  kNoConnection = 3,
  kStillOurUser = 4,
};

// A forked child that becomes another user before it does anything. Between fork and exit
// the child makes system calls only: the parent has threads, so nothing may allocate.
class ForeignProcess {
 public:
  template <typename Body>
  ForeignProcess(uid_t user, Body body) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    // Raw system calls: they change this one (and only) thread's credentials directly.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, user, user, user) != 0 ||
        ::syscall(SYS_setresuid, user, user, user) != 0) {
      ::_exit(kStillOurUser);
    }
    ::_exit(body());
  }
  ~ForeignProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForeignProcess(const ForeignProcess&) = delete;
  ForeignProcess& operator=(const ForeignProcess&) = delete;

  // The exit code; nothing when the child has not ended in time (or was killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !exited_) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (ended < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// For a ForeignProcess body: listens on 127.0.0.1:`port` (0: any free port) as a server
// that is not ours, tells the parent its port through `portPipe` (two bytes, network
// order), accepts one connection, writes `greeting` (a whole frame) to it and waits up to
// `waitMs` for anything back. Whatever comes is answered with `answer` (a whole frame, may
// be empty). System calls only.
inline int ListenAsAStranger(std::uint16_t port, int portPipe, const char* greeting, std::size_t greetingSize,
                             const char* answer, std::size_t answerSize, int waitMs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return kNoConnection;
  }
  const std::uint16_t bound = address.sin_port;  // network order
  if (::write(portPipe, &bound, sizeof bound) != sizeof bound) return kNoConnection;
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, waitMs) != 1) return kNoConnection;
  const int connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) return kNoConnection;
  ::send(connection, greeting, greetingSize, MSG_NOSIGNAL);
  pollfd entry{connection, POLLIN, 0};
  if (::poll(&entry, 1, waitMs) <= 0) return kNoAnswer;
  char byte = 0;
  if (::recv(connection, &byte, 1, 0) <= 0) return kClosedWithoutAWord;
  if (answerSize > 0) ::send(connection, answer, answerSize, MSG_NOSIGNAL);
  return kGotBytes;
}

}  // namespace quor::test
