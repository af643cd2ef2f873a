// Winsock 2 on 127.0.0.1. Blocking sockets; waits are WSAPoll slices so Abort() reaches a
// thread waiting in Accept or Receive (closing the socket under it would let the number be
// reused, and shutdown() does not wake a waiting call on every Windows).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/loopback_client.h"
#include "platform/socket.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

using win32::UniqueHandle;

constexpr int kWaitSliceMs = 100;
// A frame to a wallpaper that stopped reading must not hold a sender forever.
constexpr DWORD kSendTimeoutMs = 10000;

// Waits up to `timeoutMs` (-1: until aborted) for `events` on `socket`, in slices so that
// `aborted` is seen. 1 ready, 0 timed out, -1 failed or aborted (error set).
int WaitFor(SOCKET socket, SHORT events, int timeoutMs, const std::atomic<bool>& aborted, int& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  while (true) {
    if (aborted.load()) {
      error = WSAESHUTDOWN;
      return -1;
    }
    int slice = kWaitSliceMs;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      slice = static_cast<int>(std::min<std::int64_t>(left.count(), kWaitSliceMs));
    }
    WSAPOLLFD entry{socket, events, 0};
    const int ready = ::WSAPoll(&entry, 1, slice);
    if (ready > 0) return 1;  // readable, closed or failed: the call that follows tells which
    if (ready < 0) {
      error = ::WSAGetLastError();
      return -1;
    }
  }
}

// Both ends of the local server's connections: the server's accepted clients and the
// command line's connection to the running instance.
template <typename Interface>
class SocketConnection : public Interface {
 public:
  explicit SocketConnection(SOCKET socket) : socket_(socket) {
    ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&kSendTimeoutMs),
                 sizeof kSendTimeoutMs);
    const BOOL on = TRUE;
    // Frames are small and interactive (ping, configuration): send them at once.
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ~SocketConnection() override { ::closesocket(socket_); }

  IoResult Receive(std::span<char> buffer) override { return ReceiveWithin(buffer, -1); }

  IoResult Receive(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    return ReceiveWithin(buffer, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX)));
  }

  IoResult Send(std::span<const char> data) override {
    if (aborted_.load()) return {-1, WSAESHUTDOWN};
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX));
    const int sent = ::send(socket_, data.data(), size, 0);
    if (sent == SOCKET_ERROR) return {-1, ::WSAGetLastError()};
    return {sent, 0};
  }

  int ShutdownSend() override { return ::shutdown(socket_, SD_SEND) == 0 ? 0 : ::WSAGetLastError(); }

  void Abort() override {
    aborted_.store(true);
    ::shutdown(socket_, SD_BOTH);
  }

 protected:
  SOCKET handle() const { return socket_; }

 private:
  IoResult ReceiveWithin(std::span<char> buffer, int timeoutMs) {
    int error = 0;
    const int ready = WaitFor(socket_, POLLRDNORM, timeoutMs, aborted_, error);
    if (ready == 0) return {-1, WSAETIMEDOUT, true};
    if (ready < 0) return {-1, error};
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
    const int received = ::recv(socket_, buffer.data(), size, 0);
    if (received == SOCKET_ERROR) return {-1, ::WSAGetLastError()};
    return {received, 0};
  }

  SOCKET socket_;
  std::atomic<bool> aborted_{false};
};

using Connection = SocketConnection<TcpConnection>;

// The user of the process holding the other end: the system's connection table names the
// owning process of the peer's socket, and that process's token names its user.
class PeerUsers {
 public:
  PeerUsers() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      UniqueHandle owned(token);
      own_ = TokenUser(token);
    }
  }

  PeerUser Find(SOCKET connection) {
    sockaddr_in peer{};
    sockaddr_in local{};
    int peerSize = sizeof peer;
    int localSize = sizeof local;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
      return Unknown("the connection's addresses are gone");
    }
    const auto pid = OwnerOf(peer, local);
    if (!pid) return UnderWine() ? FromUnixTable(peer, local) : Unknown("no owner in the connection table");
    if (*pid == ::GetCurrentProcessId()) return {PeerUser::Owner::Same, {}};
    if (own_.empty()) return Unknown("this process's user is unknown");
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process) return Unknown("process " + std::to_string(*pid) + " cannot be opened");
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, &token)) {
      return Unknown("process " + std::to_string(*pid) + " has no readable token");
    }
    UniqueHandle ownedToken(token);
    const std::vector<BYTE> theirs = TokenUser(token);
    if (theirs.empty()) return Unknown("process " + std::to_string(*pid) + " has no readable user");
    const PSID theirSid = reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid;
    const PSID ownSid = reinterpret_cast<const TOKEN_USER*>(own_.data())->User.Sid;
    if (::EqualSid(theirSid, ownSid)) return {PeerUser::Owner::Same, {}};
    std::string detail = "unknown SID";
    LPSTR text = nullptr;
    if (::ConvertSidToStringSidA(theirSid, &text)) {
      detail = text;
      ::LocalFree(text);
    }
    return {PeerUser::Owner::Other, detail};
  }

 private:
  static PeerUser Unknown(std::string why) { return {PeerUser::Owner::Unknown, std::move(why)}; }

  static std::vector<BYTE> TokenUser(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> data(size);
    if (!::GetTokenInformation(token, ::TokenUser, data.data(), size, &size)) return {};
    return data;
  }

  // Wine keeps no owning process in its connection table (every row says 0). Its sockets
  // are the Linux kernel's, whose table (read through Wine's Z: drive) names the user
  // owning the peer's socket: compared with the user Wine runs as, as on Linux.
  static bool UnderWine() {
    static const bool wine =
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
  }

  static std::optional<std::string> ReadUnixFile(const wchar_t* path) {
    constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;  // ~100,000 sockets
    UniqueHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    while (::ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
      text.append(chunk, got);
      if (text.size() > kMaxBytes) return std::nullopt;
    }
    return text;
  }

  static PeerUser FromUnixTable(const sockaddr_in& peer, const sockaddr_in& local) {
    const auto status = ReadUnixFile(L"Z:\\proc\\self\\status");
    const auto table = ReadUnixFile(L"Z:\\proc\\net\\tcp");
    if (!status || !table) return Unknown("no owner in the connection table, and the system's table is unreadable");
    const std::size_t uidLine = status->find("\nUid:");
    if (uidLine == std::string::npos) return Unknown("this process's user is unknown");
    const unsigned long own = std::strtoul(status->c_str() + uidLine + 5, nullptr, 10);
    // The kernel prints an address as its four bytes read as one number, and the port in
    // hexadecimal: the peer's socket has the peer's end as local, ours as remote.
    const auto key = [](const sockaddr_in& end) {
      char text[16];
      std::snprintf(text, sizeof text, "%08lX:%04X", static_cast<unsigned long>(end.sin_addr.s_addr),
                    static_cast<unsigned>(ntohs(end.sin_port)));
      return std::string(text);
    };
    const std::string wantedLocal = key(peer);
    const std::string wantedRemote = key(local);
    std::size_t start = 0;
    while (start < table->size()) {
      std::size_t end = table->find('\n', start);
      if (end == std::string::npos) end = table->size();
      char localEnd[32] = {}, remoteEnd[32] = {};
      unsigned long uid = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid
      if (std::sscanf(table->c_str() + start, " %*[^:]: %31s %31s %*s %*s %*s %*s %lu", localEnd, remoteEnd, &uid) == 3 &&
          wantedLocal == localEnd && wantedRemote == remoteEnd) {
        if (uid == own) return {PeerUser::Owner::Same, {}};
        return {PeerUser::Owner::Other, std::to_string(uid)};
      }
      start = end + 1;
    }
    return Unknown("no owner in the connection table");
  }

  // The system's table of connections of one address family (owning process ids).
  static std::optional<std::vector<BYTE>> ConnectionTable(ULONG family, std::size_t rowSize, std::size_t headerSize) {
    std::vector<BYTE> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      table.resize(std::max<std::size_t>(size, headerSize));
      size = static_cast<DWORD>(table.size());
      const DWORD result =
          ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
      if (result == NO_ERROR) return table;
      if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
      size += static_cast<DWORD>(64 * rowSize);  // room for connections made meanwhile
    }
    return std::nullopt;
  }

  // 127.0.0.1 as an IPv6 socket talking to it holds it: ::ffff:127.0.0.1.
  static bool SameMappedAddress(const UCHAR (&address)[16], const in_addr& expected) {
    static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address, kPrefix, sizeof kPrefix) == 0 &&
           std::memcmp(address + 12, &expected, sizeof expected) == 0;
  }

  // The process whose socket has the peer's address as its local end and ours as its
  // remote end: an IPv4 socket, or a dual-stack IPv6 one (listed in the IPv6 table). The
  // tables are the system's own: asking them never waits on the peer.
  static std::optional<DWORD> OwnerOf(const sockaddr_in& peer, const sockaddr_in& local) {
    if (const auto table = ConnectionTable(AF_INET, sizeof(MIB_TCPROW_OWNER_PID), sizeof(MIB_TCPTABLE_OWNER_PID))) {
      const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<USHORT>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<USHORT>(row.dwRemotePort) == local.sin_port &&
            row.dwOwningPid != 0) {
          return row.dwOwningPid;
        }
      }
    }
    if (const auto table = ConnectionTable(AF_INET6, sizeof(MIB_TCP6ROW_OWNER_PID), sizeof(MIB_TCP6TABLE_OWNER_PID))) {
      const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (SameMappedAddress(row.ucLocalAddr, peer.sin_addr) && static_cast<USHORT>(row.dwLocalPort) == peer.sin_port &&
            SameMappedAddress(row.ucRemoteAddr, local.sin_addr) &&
            static_cast<USHORT>(row.dwRemotePort) == local.sin_port && row.dwOwningPid != 0) {
          return row.dwOwningPid;
        }
      }
    }
    return std::nullopt;
  }

  std::vector<BYTE> own_;  // TOKEN_USER of this process
};

class ClientConnection final : public SocketConnection<LoopbackConnection> {
 public:
  using SocketConnection::SocketConnection;
  // The server's end as seen from here is what the server's lookup calls the peer: its
  // local end is our peer address, its remote end our local one.
  PeerUser ServerUser() override { return PeerUsers().Find(handle()); }
};

// Errors of the pending connection itself: accept again.
bool ConcernsOnlyThatConnection(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAEINTR || error == WSAENETDOWN ||
         error == WSAEWOULDBLOCK;
}

bool IsShortOfResources(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

class Listener final : public TcpListener {
 public:
  Listener(SOCKET socket, std::uint16_t port) : socket_(socket), port_(port) {}
  ~Listener() override { ::closesocket(socket_); }

  AcceptResult Accept() override {
    while (true) {
      int error = 0;
      if (WaitFor(socket_, POLLRDNORM, -1, aborted_, error) < 0) return Failed(error);
      const SOCKET accepted = ::accept(socket_, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        if (!aborted_.load() && ConcernsOnlyThatConnection(error)) continue;
        return Failed(error);
      }
      if (aborted_.load()) {
        ::closesocket(accepted);
        return Failed(WSAESHUTDOWN);
      }
      // Sockets are not inherited by runners (Winsock makes them inheritable by default).
      ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
      AcceptResult result;
      {
        std::lock_guard lock(peersMutex_);
        result.peer = peers_.Find(accepted);
      }
      result.connection = std::make_unique<Connection>(accepted);
      return result;
    }
  }

  void Abort() override { aborted_.store(true); }

  std::uint16_t Port() const override { return port_; }

 private:
  AcceptResult Failed(int error) {
    AcceptResult failed;
    failed.error = error;
    failed.outOfResources = !aborted_.load() && IsShortOfResources(error);
    return failed;
  }

  SOCKET socket_;
  std::uint16_t port_;
  std::atomic<bool> aborted_{false};
  std::mutex peersMutex_;
  PeerUsers peers_;
};

}  // namespace

ListenResult ListenOnLoopback(std::uint16_t port) {
  ListenResult result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int code = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); code != 0) {
    result.failedStep = "getaddrinfo";
    result.error = code;
    return result;
  }
  const SOCKET socket = ::WSASocketW(found->ai_family, found->ai_socktype, found->ai_protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    result.failedStep = "socket";
    result.error = ::WSAGetLastError();
    ::freeaddrinfo(found);
    return result;
  }
  // No other program may bind the same port beside us and take our clients. (Windows lets
  // a restarted host bind again while old connections linger, without SO_REUSEADDR.)
  const BOOL on = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (::bind(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    result.failedStep = "bind";
    result.error = ::WSAGetLastError();
    // WSAEACCES: the holder asked for exclusive use of the port.
    result.addressInUse = result.error == WSAEADDRINUSE || result.error == WSAEACCES;
    ::freeaddrinfo(found);
    ::closesocket(socket);
    return result;
  }
  ::freeaddrinfo(found);
  if (::listen(socket, SOMAXCONN) != 0) {
    result.failedStep = "listen";
    result.error = ::WSAGetLastError();
    ::closesocket(socket);
    return result;
  }
  sockaddr_in bound{};
  int length = sizeof bound;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
  result.listener = std::make_unique<Listener>(socket, ntohs(bound.sin_port));
  return result;
}

ConnectResult ConnectToLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  ConnectResult result;
  // Overlapped, as the server's sockets are: the connection's send time-out needs it.
  const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    result.error = ::WSAGetLastError();
    return result;
  }
  // Non-blocking while connecting: a refused loopback connection is retried for seconds
  // by a blocking connect on Windows.
  u_long nonBlocking = 1;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int error = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      WSAPOLLFD entry{socket, POLLWRNORM, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready = ::WSAPoll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready < 0) {
        error = ::WSAGetLastError();
      } else {
        int length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
          error = ::WSAGetLastError();
        }
      }
    }
  }
  if (error != 0) {
    ::closesocket(socket);
    result.error = error;
    result.refused = error == WSAECONNREFUSED;
    return result;
  }
  u_long blocking = 0;
  ::ioctlsocket(socket, FIONBIO, &blocking);
  result.connection = std::make_unique<ClientConnection>(socket);
  return result;
}

bool StartSockets(int& error) {
  WSADATA data{};
  error = ::WSAStartup(MAKEWORD(2, 2), &data);
  return error == 0;
}

void StopSockets() { ::WSACleanup(); }

// The process heap hands blocks this large to VirtualAlloc and frees them back itself.
void ReleaseFreedMemory() {}

void ReturnLargeBlocksToTheSystem() {}  // the heap maps large blocks on its own

}  // namespace quor::platform
