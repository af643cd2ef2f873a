// Other users of the machine must not drive our wallpaper: a loopback connection is served
// only when its far end belongs to our own user. The intruders are real processes running
// as "nobody" (the tests run as root, so a child can become another user).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/debug_log.h"
#include "net/network_manager.h"
#include "platform/linux/peer_user_linux.h"
#include "support/foreign_user.h"
#include "support/frame_client.h"
#include "support/pulse_server.h"  // QUOR_NEED

namespace quor {
namespace {

using namespace std::chrono_literals;
using platform::PeerUser;
using platform::PeerUserFinder;
using test::FrameClient;

using test::ForeignProcess;
using test::kClosedWithoutAWord;
using test::kNobody;
using test::kNoAnswer;
using test::kNoConnection;
using test::kGotBytes;

// In the child: connects to our server, asks for an echo and tells what came back.
int TryToDrive(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A connect on loopback completes as soon as the kernel finishes the handshake, even if the
  // server has not accepted yet. This result therefore means nobody was listening, and a refusal
  // shows up later, as a close.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kNoConnection;
  // The frame is a four-byte length, lowest byte first, then the text: 4, 0, 0, 0 and the four
  // letters of "echo".
  static constexpr char kEcho[] = {4, 0, 0, 0, 'e', 'c', 'h', 'o'};
  ::send(fd, kEcho, sizeof kEcho, MSG_NOSIGNAL);  // fails once refused; that is fine
  pollfd entry{fd, POLLIN, 0};
  // poll also wakes for a hangup or an error, so a refusal ends the wait early; the full five
  // seconds pass only when the server neither speaks nor closes.
  if (::poll(&entry, 1, 5000) <= 0) return kNoAnswer;
  char byte = 0;
  // An orderly close or a reset (our frame was left unread): either way, nothing said.
  return ::recv(fd, &byte, 1, 0) > 0 ? kGotBytes : kClosedWithoutAWord;
}

// The order matters: the first intruder comes while the only place is free, the second while our
// client holds it. Neither may get a byte, and the second must not be mistaken for one client too
// many.
TEST(PeerUserServerTest, AnotherUsersConnectionIsRefusedWhileOursIsServed) {
  QUOR_NEED(::geteuid() == 0, "acting as another user needs root");
  DebugLogCapture log;
  std::mutex mutex;
  std::vector<std::string> texts;
  NetworkManager manager;
  // One place only: an intruder must be turned away for who it is, not for want of room.
  manager.SetLimits({.maxClients = 1});
  // Port 0 lets the system choose a free port, so the number has to be fetched once the server
  // listens. The callback holds mutex and texts by reference, and both must outlive the server.
  ASSERT_TRUE(manager.Initialize(nullptr, 0, [&](NetworkManager& server, const NetworkManager::ClientPtr& client,
                                                 std::string_view text) {
    {
      std::lock_guard lock(mutex);
      texts.emplace_back(text);
    }
    if (text == "echo") server.Send(client, "echoed");
  }));
  const auto port = manager.WaitUntilListening(5s);
  ASSERT_TRUE(port);

  // The only place is still free here, so a close cannot come from the client limit.
  ForeignProcess first(kNobody, [&] { return TryToDrive(*port); });
  EXPECT_EQ(first.Wait(), kClosedWithoutAWord) << "no \"connected\" frame, and closed";

  FrameClient ours(*port);
  ASSERT_TRUE(ours.connected());
  // The greeting comes before any answer and has to be read first, or the next ReadFrame would
  // return it in place of "echoed".
  EXPECT_EQ(ours.ReadFrame(), NetworkManager::kConnectedText);
  ours.SendFrame("echo");
  EXPECT_EQ(ours.ReadFrame(), "echoed");

  // The place is now taken. A server that checked its limit before the user would log "Too many
  // clients" here, which the checks below rule out.
  ForeignProcess second(kNobody, [&] { return TryToDrive(*port); });
  EXPECT_EQ(second.Wait(), kClosedWithoutAWord);

  const auto lines = log.Lines();
  // Exactly one line for each of the two intruders; our own connection adds none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Refusing a connection from user 65534\n"), 2);
  EXPECT_FALSE(log.Contains("Too many clients (1), refusing new connections.\n"));
  {
    // The callback fills texts under the same mutex, so the test takes it before reading.
    std::lock_guard lock(mutex);
    EXPECT_THAT(texts, ::testing::ElementsAre("echo")) << "nothing an intruder sent was read";
  }
  // Refused connections do not count as clients: after two intruders and one client of ours the
  // count is 1.
  EXPECT_EQ(manager.ClientCount(), 1u);
  ours.SendFrame("echo");
  EXPECT_EQ(ours.ReadFrame(), "echoed") << "our client was not disturbed";
  manager.Finalize();
}

// ---- The lookup itself, each way of asking on its own ----

class Descriptor {
 public:
  // Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
  // cannot close the same number.
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The descriptor held so far is closed before the other one is taken over, so assigning over an
  // open one does not leak it.
  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  // Setting -1 after the close makes a second Reset, or the destructor after a Reset, do nothing.
  // Otherwise it could close a number the system has since given to something else.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listener on 127.0.0.1, any free port.
class RawListener {
 public:
  // If a step fails, port_ stays 0, which SetUp checks, since a constructor cannot use ASSERT.
  RawListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address goes in with port 0, and getsockname overwrites it with the port the system
    // chose, in network byte order.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_.get(), 8) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  std::uint16_t port() const { return port_; }
  // Gives an empty Descriptor after five seconds without a connection or when accept4 fails, so
  // callers check get() rather than hang.
  Descriptor Accept() {
    pollfd entry{fd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) return Descriptor();
    return Descriptor(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Descriptor fd_;
  std::uint16_t port_ = 0;
};

// Our own client, over an IPv4 socket or an IPv6 one talking to the v4-mapped address.
enum class Family { Four, MappedSix };
// A failed connect gives an empty Descriptor; the socket opened for it is closed on return.
Descriptor ConnectOurs(std::uint16_t port, Family family) {
  if (family == Family::Four) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Descriptor();
    return fd;
  }
  Descriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // Bytes 10 and 11 set to 0xff mark a v4-mapped address and the last four hold 127, 0, 0, 1:
  // together ::ffff:127.0.0.1. The listener is plain IPv4, so the two ends of this connection
  // differ in family.
  address.sin6_addr.s6_addr[10] = 0xff;
  address.sin6_addr.s6_addr[11] = 0xff;
  address.sin6_addr.s6_addr[12] = 127;
  address.sin6_addr.s6_addr[15] = 1;
  address.sin6_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Descriptor();
  return fd;
}

// Opening the socket is the whole test; nothing is asked over it and it closes on return.
bool NetlinkDiagnosticsAvailable() {
  Descriptor probe(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return probe.get() >= 0;
}

class PeerUserFinderTest : public ::testing::TestWithParam<PeerUserFinder::Source> {
 protected:
  // Only NetlinkOnly is skipped without the netlink socket; the other two sources still have to
  // give the right answers there.
  void SetUp() override {
    if (GetParam() == PeerUserFinder::Source::NetlinkOnly && !NetlinkDiagnosticsAvailable()) {
      GTEST_SKIP() << "this kernel offers no NETLINK_SOCK_DIAG";
    }
    ASSERT_NE(listener_.port(), 0);
  }

  RawListener listener_;
  // GetParam() already works in a member initializer, because the framework sets the parameter
  // before it builds the fixture.
  PeerUserFinder finder_{GetParam()};
};

TEST_P(PeerUserFinderTest, OurOwnUserOverIPv4AndMappedIPv6) {
  for (const Family family : {Family::Four, Family::MappedSix}) {
    SCOPED_TRACE(family == Family::Four ? "IPv4" : "IPv6, v4-mapped");
    const Descriptor client = ConnectOurs(listener_.port(), family);
    ASSERT_GE(client.get(), 0);
    // Each round accepts right after connecting, so the accepted end belongs to this round's
    // client and not to the other family's.
    const Descriptor accepted = listener_.Accept();
    ASSERT_GE(accepted.get(), 0);
    const PeerUser peer = finder_.Find(accepted.get());
    EXPECT_EQ(peer.owner, PeerUser::Owner::Same) << peer.detail;
  }
}

TEST_P(PeerUserFinderTest, AnotherUserIsNamed) {
  QUOR_NEED(::geteuid() == 0, "acting as another user needs root");
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // Both pipe ends get an owner at once, so an ASSERT that leaves the test early still closes
  // them, which also lets a waiting child go.
  Descriptor releaseRead(release[0]), releaseWrite(release[1]);
  const std::uint16_t port = listener_.port();
  // The child keeps its connection open until the parent has looked.
  ForeignProcess intruder(kNobody, [&] {
    ::close(releaseWrite.get());  // so the parent's close is seen
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Both returns are written as int so that the lambda has a single return type.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return int{kNoConnection};
    // The parent writes nothing: closing its end raises a hangup, which wakes this poll. The ten
    // seconds bound the child's life if that does not come.
    pollfd entry{releaseRead.get(), POLLIN, 0};
    ::poll(&entry, 1, 10000);
    return int{kClosedWithoutAWord};
  });
  const Descriptor accepted = listener_.Accept();
  ASSERT_GE(accepted.get(), 0);
  const PeerUser peer = finder_.Find(accepted.get());
  EXPECT_EQ(peer.owner, PeerUser::Owner::Other);
  // For another user the detail is the user id in decimal.
  EXPECT_EQ(peer.detail, "65534");
  // Has to come before Wait: with the write end still open the child would sit out its ten
  // seconds.
  releaseWrite.Reset();
  EXPECT_EQ(intruder.Wait(), kClosedWithoutAWord);
}

// The command line and lw-runner ask about the server's end of their own connection, once
// the server has written to it.
TEST_P(PeerUserFinderTest, FromTheClientTheServersEndIsOursOrAnotherUsers) {
  {
    const Descriptor client = ConnectOurs(listener_.port(), Family::Four);
    ASSERT_GE(client.get(), 0);
    const Descriptor accepted = listener_.Accept();
    ASSERT_GE(accepted.get(), 0);
    ASSERT_EQ(::send(accepted.get(), "x", 1, MSG_NOSIGNAL), 1);
    // The question is turned round here: Find gets the client's descriptor and names whoever holds
    // the accepted end.
    const PeerUser server = finder_.Find(client.get());
    EXPECT_EQ(server.owner, PeerUser::Owner::Same) << server.detail;
  }

  // Placed after the first half, so that the check against our own user also runs without root.
  QUOR_NEED(::geteuid() == 0, "acting as another user needs root");
  int ports[2];
  ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
  Descriptor portRead(ports[0]), portWrite(ports[1]);
  static constexpr char kHello[] = {1, 0, 0, 0, 'x'};
  ForeignProcess stranger(kNobody, [&] {
    return test::ListenAsAStranger(0, portWrite.get(), kHello, sizeof kHello, nullptr, 0, 10000);
  });
  pollfd entry{portRead.get(), POLLIN, 0};
  std::uint16_t port = 0;
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  // The child reports the port it listens on through the pipe, as two bytes in network order,
  // hence the ntohs below.
  ASSERT_EQ(::read(portRead.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const Descriptor client = ConnectOurs(ntohs(port), Family::Four);
  ASSERT_GE(client.get(), 0);
  char hello[sizeof kHello];
  entry = {client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  // The bytes themselves do not matter. Their arrival proves the stranger has accepted and
  // written, so its end has an owner to find.
  ASSERT_GT(::recv(client.get(), hello, sizeof hello, 0), 0);
  const PeerUser server = finder_.Find(client.get());
  EXPECT_EQ(server.owner, PeerUser::Owner::Other) << server.detail;
  EXPECT_EQ(server.detail, "65534");
}

TEST_P(PeerUserFinderTest, APeerThatAlreadyClosedIsUnknown) {
  // Its socket lingers without an owner (TIME_WAIT lists uid 0, which must not pass for root).
  Descriptor client = ConnectOurs(listener_.port(), Family::Four);
  ASSERT_GE(client.get(), 0);
  const Descriptor accepted = listener_.Accept();
  ASSERT_GE(accepted.get(), 0);
  // Only the client's end goes; the accepted end stays open, so there is still a descriptor to ask
  // about.
  client.Reset();
  const PeerUser peer = finder_.Find(accepted.get());
  EXPECT_EQ(peer.owner, PeerUser::Owner::Unknown);
  EXPECT_FALSE(peer.detail.empty());
}

// Runs each test of the fixture once per source, with readable names such as
// Ways/PeerUserFinderTest.AnotherUserIsNamed/ProcOnly.
INSTANTIATE_TEST_SUITE_P(Ways, PeerUserFinderTest,
                         ::testing::Values(PeerUserFinder::Source::NetlinkThenProc, PeerUserFinder::Source::NetlinkOnly,
                                           PeerUserFinder::Source::ProcOnly),
                         [](const auto& info) {
                           switch (info.param) {
                             case PeerUserFinder::Source::NetlinkThenProc:
                               return "NetlinkThenProc";
                             case PeerUserFinder::Source::NetlinkOnly:
                               return "NetlinkOnly";
                             case PeerUserFinder::Source::ProcOnly:
                               return "ProcOnly";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace quor
