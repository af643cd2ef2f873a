/*
 * Tells whether the process at the other end of an IPv4 TCP connection on this machine runs as our
 * own user. Find takes both addresses of the connected socket, turns them round to the peer's
 * point of view and looks that socket up, first through the kernel's sock_diag netlink interface
 * and then, if that gives no match, in the /proc/net tables. The owner's uid is then compared with
 * our effective uid. Whatever cannot be established ends as Unknown with the collected reasons.
 * The descriptors and the request counter are shared between calls, so one mutex covers a whole
 * lookup.
 */
#include "platform/linux/peer_user_linux.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::platform {
namespace {

// The connection as the peer's own socket sees it.
struct Ends {
  sockaddr_in peer{};  // its local end: our accepted socket's peer address
  sockaddr_in ours{};  // its remote end: our accepted socket's local address
};

struct Lookup {
  enum class Kind { Found, NotFound, Failed };
  // Failed is the starting value, so a result nobody filled in cannot pass for a match.
  Kind kind = Kind::Failed;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket any more (closed, TIME_WAIT)
  std::string why;          // NotFound, Failed
};

Lookup Failed(std::string why) { return {Lookup::Kind::Failed, 0, 0, std::move(why)}; }
Lookup NotFound(std::string why) { return {Lookup::Kind::NotFound, 0, 0, std::move(why)}; }

std::string WithError(std::string_view what, int error) {
  return std::string(what) + " failed with error: " + std::to_string(error);
}

// An IPv6 socket talking to 127.0.0.1 holds the address in its v4-mapped form.
std::array<std::uint32_t, 4> MappedWords(in_addr address) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &address, sizeof address);
  std::array<std::uint32_t, 4> words{};
  std::memcpy(words.data(), &mapped, sizeof mapped);
  return words;
}

// An IPv4 answer uses only the first word. The array is taken by reference so that sizeof is its
// full 16 bytes, not the size of a pointer.
bool SameAddress(std::uint8_t family, const std::uint32_t (&address)[4], in_addr expected) {
  if (family == AF_INET) return address[0] == expected.s_addr;
  if (family == AF_INET6) return std::memcmp(address, MappedWords(expected).data(), sizeof address) == 0;
  return false;
}

// ---- NETLINK_SOCK_DIAG ----

Lookup AskNetlink(int fd, std::uint32_t sequence, const Ends& ends) {
  // Aligned because the bytes are read in place as nlmsghdr below.
  alignas(nlmsghdr) char buffer[8192];
  // Answers to an earlier lookup that stopped waiting must not pass for this one's.
  for (int i = 0; i < 64 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0; ++i) {
  }

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses
  message.header.nlmsg_seq = sequence;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = AF_INET;  // finds IPv6 sockets with v4-mapped addresses as well
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // Source is the peer's end and destination is ours. The other way round the request would
  // describe our own accepted socket, whose owner is us whoever the peer is. Ports and addresses
  // stay in network byte order.
  request.id.idiag_sport = ends.peer.sin_port;
  request.id.idiag_dport = ends.ours.sin_port;
  request.id.idiag_src[0] = ends.peer.sin_addr.s_addr;
  request.id.idiag_dst[0] = ends.ours.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so the kernel is told not to compare one.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  // A short send does not set errno, so EMSGSIZE stands in for it.
  if (sent != static_cast<ssize_t>(sizeof message)) return Failed(WithError("sock_diag request", sent < 0 ? errno : EMSGSIZE));

  // One fixed deadline for the whole wait: signals and datagrams that are skipped do not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PeerUserFinder::kNetlinkWaitMs);
  while (true) {
    // Rounded up, so 0.4 ms left still means a poll of 1 ms; rounded down it would be 0 and end
    // the wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return Failed(WithError("poll on sock_diag", errno));
    if (ready <= 0) continue;
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length even when it exceeds the buffer,
    // which is how the check below notices a cut one.
    const ssize_t received = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failed(WithError("sock_diag answer", errno));
    }
    // Only the kernel speaks for its tables; a cut datagram is not one we asked for.
    if (from.nl_pid != 0 || static_cast<std::size_t>(received) > sizeof buffer) continue;
    int length = static_cast<int>(received);
    // One datagram may hold several messages; NLMSG_NEXT also lowers length, which NLMSG_OK checks
    // before a header is read.
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Failed("sock_diag answered a short error");
        nlmsgerr error;
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
        // ENOENT is also what a kernel without TCP diagnostics answers; /proc tells the two apart.
        if (error.error == -ENOENT) return NotFound("sock_diag does not know the peer's socket");
        // Netlink carries errors as negative errno values, hence the sign change.
        return Failed("sock_diag answered error: " + std::to_string(-error.error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      inet_diag_msg found;
      std::memcpy(&found, NLMSG_DATA(header), sizeof found);
      // The lookup falls back to a listener on the peer's address and port when the peer's
      // own socket is gone: only the exact connection counts.
      if (found.id.idiag_sport != ends.peer.sin_port || found.id.idiag_dport != ends.ours.sin_port ||
          !SameAddress(found.idiag_family, found.id.idiag_src, ends.peer.sin_addr) ||
          !SameAddress(found.idiag_family, found.id.idiag_dst, ends.ours.sin_addr)) {
        return NotFound("sock_diag answered with another socket");
      }
      return {Lookup::Kind::Found, found.idiag_uid, found.idiag_inode, {}};
    }
  }
  return Failed("sock_diag did not answer within " + std::to_string(PeerUserFinder::kNetlinkWaitMs) + " ms");
}

// ---- /proc/net/tcp, /proc/net/tcp6 ----
// "  12: 0100007F:9C6B 0100007F:94E7 01 00000000:00000000 00:00000000 00000000  1000  0 123456 ..."
// Addresses are the kernel's 32-bit words in hex as the machine stores them, ports in hex.

bool ParseHex(std::string_view text, std::uint32_t& value) {
  // The whole text must be digits that fit 32 bits: empty text, a trailing character or an
  // overflow is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

bool SameEnd(std::string_view text, bool six, const sockaddr_in& end) {
  const std::size_t words = six ? 4 : 1;
  // Eight digits for each word, a colon and four digits of port: 13 characters for IPv4, 37 for
  // IPv6.
  if (text.size() != 8 * words + 5 || text[8 * words] != ':') return false;
  std::array<std::uint32_t, 4> expected{end.sin_addr.s_addr, 0, 0, 0};
  if (six) expected = MappedWords(end.sin_addr);
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!ParseHex(text.substr(8 * i, 8), word) || word != expected[i]) return false;
  }
  std::uint32_t port = 0;
  // The table prints the port in host order, unlike sockaddr_in: "9C6B" is 40043 and is compared
  // with ntohs of sin_port.
  return ParseHex(text.substr(8 * words + 1), port) && port == ntohs(end.sin_port);
}

// Splits a table line at runs of spaces and needs ten fields: 1 is the local end, 2 the remote
// end, 7 the uid and 9 the inode. The sample line above gives uid 1000 and inode 123456. The
// heading line drops out because its words are not addresses.
std::optional<Lookup> MatchLine(std::string_view line, bool six, const Ends& ends) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // Without a further space find returns npos, and the field runs to the end of the line.
    const std::size_t stop = std::min(line.find(' '), line.size());
    fields[count++] = line.substr(0, stop);
    line.remove_prefix(stop);
  }
  if (count < fields.size() || !SameEnd(fields[1], six, ends.peer) || !SameEnd(fields[2], six, ends.ours)) {
    return std::nullopt;
  }
  Lookup found{Lookup::Kind::Found, 0, 0, {}};
  const auto number = [](std::string_view text, auto& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  };
  if (!number(fields[7], found.uid) || !number(fields[9], found.inode)) return std::nullopt;
  return found;
}

Lookup SearchProc(int fd, bool six, const Ends& ends) {
  const char* name = six ? "/proc/net/tcp6" : "/proc/net/tcp";
  if (fd < 0) return Failed(std::string(name) + " is not open");
  // The descriptor stays open between lookups, so without rewinding the next search would start
  // where the last one stopped.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Failed(WithError(std::string("rewinding ") + name, errno));
  std::vector<char> chunk(65536);
  // Lives outside the read loop because a line may begin in one chunk and end in the next.
  std::string line;
  std::size_t total = 0;
  // Checked before each read, so the total can pass the limit by up to one chunk.
  while (total < PeerUserFinder::kMaxProcBytes) {
    ssize_t got;
    do {
      got = ::read(fd, chunk.data(), chunk.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Failed(WithError(std::string("reading ") + name, errno));
    if (got == 0) return NotFound(std::string(name) + " does not list the peer's socket");
    total += static_cast<std::size_t>(got);
    for (std::string_view rest(chunk.data(), static_cast<std::size_t>(got)); !rest.empty();) {
      const std::size_t newline = rest.find('\n');
      // Lines are about 150 bytes; anything far longer is not a socket line.
      if (line.size() < 1024) line.append(rest.substr(0, std::min(newline, rest.size())).substr(0, 1024));
      // The unfinished line is kept, and the next read continues it.
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
      if (auto found = MatchLine(line, six, ends)) return *found;
      line.clear();
    }
  }
  return Failed(std::string(name) + " is longer than " + std::to_string(PeerUserFinder::kMaxProcBytes) + " bytes");
}

std::string Joined(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "; " + second;
}

}  // namespace

PeerUserFinder::PeerUserFinder(Source source) : source_(source) {
  std::lock_guard lock(mutex_);
  OpenMissing();
}

// Takes no lock: no Find may still be running when the object is destroyed.
PeerUserFinder::~PeerUserFinder() {
  for (const int fd : {netlink_, procTcp_, procTcp6_}) {
    if (fd >= 0) ::close(fd);
  }
}

// The caller holds the mutex. Only descriptors that are still negative are opened, so one that
// failed earlier is tried again at the next Find while the others are reused.
void PeerUserFinder::OpenMissing() {
  if (source_ != Source::ProcOnly && netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  }
  if (source_ != Source::NetlinkOnly) {
    if (procTcp_ < 0) procTcp_ = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (procTcp6_ < 0) procTcp6_ = ::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC);
  }
}

// The connection must be a connected socket; it is only queried here, not closed.
PeerUser PeerUserFinder::Find(int connection) {
  Ends ends;
  socklen_t length = sizeof ends.peer;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0) {
    return {PeerUser::Owner::Unknown, WithError("getpeername", errno)};
  }
  // getpeername overwrote the length with the size it found, so it is set again.
  length = sizeof ends.ours;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&ends.ours), &length) != 0) {
    return {PeerUser::Owner::Unknown, WithError("getsockname", errno)};
  }
  // An IPv6 address is cut to fit sockaddr_in, but its family still arrives, so such a connection
  // is turned away here, v4-mapped ones included.
  if (ends.peer.sin_family != AF_INET || ends.ours.sin_family != AF_INET) {
    return {PeerUser::Owner::Unknown, "not an IPv4 connection"};
  }

  // Held to the end: two lookups at once could take each other's netlink answers or move each
  // other's file position. Other callers wait meanwhile.
  std::lock_guard lock(mutex_);
  OpenMissing();
  Lookup lookup;
  std::string why;
  if (source_ != Source::ProcOnly) {
    // A new number for each request lets AskNetlink tell its answer from a late one.
    lookup = netlink_ >= 0 ? AskNetlink(netlink_, ++sequence_, ends) : Failed("no sock_diag socket");
    why = lookup.why;
  }
  // Both NotFound and Failed lead on to /proc, unless the source is netlink only.
  if (lookup.kind != Lookup::Kind::Found && source_ != Source::NetlinkOnly) {
    lookup = SearchProc(procTcp_, false, ends);
    if (lookup.kind != Lookup::Kind::Found) {
      const Lookup six = SearchProc(procTcp6_, true, ends);
      // An IPv4 connection may belong to an IPv6 socket, listed only in tcp6. If neither table has
      // it, both reasons are kept.
      lookup = six.kind == Lookup::Kind::Found ? six : Lookup{six.kind, 0, 0, Joined(lookup.why, six.why)};
    }
    why = Joined(why, lookup.why);
  }
  if (lookup.kind != Lookup::Kind::Found) return {PeerUser::Owner::Unknown, why};
  // A socket no process holds any more has no owner to speak of (TIME_WAIT lists root).
  if (lookup.inode == 0) return {PeerUser::Owner::Unknown, "the peer's socket is closed already"};
  // Only an equal uid counts as Same, so a peer run by root is Other to an ordinary user. Other
  // carries the uid as text.
  if (lookup.uid != ::geteuid()) return {PeerUser::Owner::Other, std::to_string(lookup.uid)};
  return {PeerUser::Owner::Same, {}};
}

}  // namespace quor::platform
