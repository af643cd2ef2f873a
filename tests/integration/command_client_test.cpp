// The command line's requests to a running instance: the real client, the real server and
// protocol on a free port, the real controller; fakes only for what draws.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "app/command_line.h"
#include "app/remote_commands.h"
#include "fakes/fakes.h"
#include "net/command_messages.h"
#include "net/message_handler.h"
#include "platform/socket.h"
#include "support/eventually.h"
#include "support/foreign_user.h"
#include "support/library_fixture.h"
#include "support/pulse_server.h"  // QUOR_NEED
#include "support/temp_dir.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = RemoteOutcome::Status;
using ::testing::HasSubstr;

class CommandClientTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    for (const char* name : {"amber", "birch"}) {
      const fs::path manifest = WritePackage(name, test::MediaManifest(name, "image", "p.png"));
      ASSERT_TRUE(cv::imwrite((manifest.parent_path() / "p.png").string(), cv::Mat(4, 4, CV_8UC3)));
    }
    wallpaper_.Initialize({.background = &background_, .media = &media_, .network = &network_});
    SetCommandHandler([this](std::string_view type, const nlohmann::json& value) { return requests_.Handle(type, value); });
  }
  void TearDown() override {
    // Finalize returns once the quit thread's own Finalize is over, and that one joins the
    // client thread that made ender_, so ender_ is set by now if "quit" was sent.
    network_.Finalize();
    if (ender_.joinable()) ender_.join();
    SetCommandHandler(nullptr);
    LibraryFixture::TearDown();
  }
  std::uint16_t Serve(NetworkManager::Handler handler = {}) {
    EXPECT_TRUE(network_.Initialize(&wallpaper_, 0, std::move(handler)));
    return network_.WaitUntilListening(5s).value_or(0);
  }

  test::FakeBackground background_;
  test::FakeMedia media_;
  NetworkManager network_;
  Wallpaper wallpaper_;
  std::thread ender_;
  std::atomic<int> quits_ = 0;
  // As the program does: "quit" hands the exit to another thread, which closes the server.
  RemoteCommands requests_{wallpaper_, [this] {
                             ++quits_;
                             ender_ = std::thread([this] { network_.Finalize(); });
                           }};
};

TEST_F(CommandClientTest, RequestsAreCarriedOutAndQuitWaitsUntilTheInstanceLetsGo) {
  const std::uint16_t port = Serve();
  ASSERT_NE(port, 0);
  EXPECT_EQ(SendToRunningInstance(ParseCommandLine({"--next"}), port).status, Status::Done);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "amber");
  EXPECT_EQ(SendToRunningInstance(ParseCommandLine({"--previous"}), port).status, Status::Done);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "birch");
  EXPECT_EQ(SendToRunningInstance(ParseCommandLine({"--clear"}), port).status, Status::Done);
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().path.empty());

  const RemoteOutcome missing = SendToRunningInstance(ParseCommandLine({"--set", "/nowhere/sea.png"}), port);
  EXPECT_EQ(missing.status, Status::Failed);
  EXPECT_EQ(missing.reason, "/nowhere/sea.png: there is no such file");

  EXPECT_EQ(SendToRunningInstance(ParseCommandLine({"--quit"}), port).status, Status::Done);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(network_.ClientCount(), 0u) << "the answer came once the connections were closed";

  std::ostringstream out, err;
  EXPECT_EQ(RunCommandLine(ParseCommandLine({"--next"}), out, err, port), kExitFailure);
  EXPECT_EQ(err.str(), "quor-live-wallpaper: the program is not running\n");
}

TEST_F(CommandClientTest, WhatIsNotOurInstanceIsToldApart) {
  // Nothing listens.
  std::uint16_t closed = 0;
  {
    const auto listening = platform::ListenOnLoopback(0);
    ASSERT_TRUE(listening.listener);
    closed = listening.listener->Port();
  }
  EXPECT_EQ(SendToRunningInstance(ParseCommandLine({"--quit"}), closed).status, Status::NotRunning);

  // Something that is not our server, and a server that turns the caller away (as ours does
  // with another user's connection).
  struct Case {
    std::string greeting;
    const char* reason;
  };
  for (const Case& c : {Case{"HTTP/1.1 400 Bad Request\r\n\r\n", "something else listens on"},
                        Case{"", "refused the request (it serves only its own user)"}}) {
    auto listening = platform::ListenOnLoopback(0);
    ASSERT_TRUE(listening.listener);
    std::thread server([&] {
      auto accepted = listening.listener->Accept();
      if (!accepted.connection) return;
      if (!c.greeting.empty()) accepted.connection->Send(c.greeting);
      std::this_thread::sleep_for(200ms);
    });
    const RemoteOutcome outcome = SendToRunningInstance(ParseCommandLine({"--next"}), listening.listener->Port());
    server.join();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_THAT(outcome.reason, HasSubstr(c.reason));
  }

  // An older instance, which knows none of the requests but answers the ping after them.
  const std::uint16_t port = Serve([](NetworkManager& manager, const NetworkManager::ClientPtr& client, std::string_view text) {
    if (text.find("\"ping\"") != std::string_view::npos) manager.Send(client, kPongText);
  });
  const RemoteOutcome older = SendToRunningInstance(ParseCommandLine({"--next"}), port);
  EXPECT_EQ(older.status, Status::Failed);
  EXPECT_THAT(older.reason, HasSubstr("older version"));
}

TEST_F(CommandClientTest, ALongOpenIsWaitedForWhileTheInstanceAnswersOtherwise) {
  // An instance busy copying a large file for `--set`: its answer comes well after the
  // command line's wait, but pings on other connections are answered meanwhile.
  const std::uint16_t port = Serve([](NetworkManager& manager, const NetworkManager::ClientPtr& client, std::string_view text) {
    if (text.find("\"open_wallpaper\"") != std::string_view::npos) {
      std::this_thread::sleep_for(1500ms);
      manager.Send(client, R"({"type":"command_result","value":{"ok":true,"wallpaper":"/copied.png"}})");
    } else if (text.find("\"ping\"") != std::string_view::npos) {
      manager.Send(client, kPongText);
    }
  });
  const RemoteOutcome outcome = SendToRunningInstance(ParseCommandLine({"--set", "/tmp/large.mp4"}), port, 300ms);
  EXPECT_EQ(outcome.status, Status::Done) << outcome.reason;
}

// Names the file system allows but JSON strings cannot carry as they are, or that look like
// text to be refused: each is a real picture and must arrive as it is.
TEST_F(CommandClientTest, EveryNameTheFileSystemAllowsArrivesIntact) {
  const std::uint16_t port = Serve();
  ASSERT_NE(port, 0);
  test::TempDir folder;
  int shade = 0;
  for (const std::string name : {"two\nlines.png", "a\ttab.png", "carriage\rreturn.png", "\xff\xfe not utf-8.png",
                                 "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93.png"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const fs::path picture = folder.path() / fs::path(name);
    shade += 40;  // each picture its own, so the copy shown tells which file arrived
    ASSERT_TRUE(cv::imwrite(picture.string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, shade))));
    const RemoteOutcome outcome = SendToRunningInstance(ParseCommandLine({"--set", picture.string()}), port);
    EXPECT_EQ(outcome.status, Status::Done) << outcome.reason;
    EXPECT_EQ(test::ReadFile(wallpaper_.CurrentWallpaper().path), test::ReadFile(picture))
        << "an own wallpaper copied from that very file";
  }
  // A NUL would cut the name short for the file system; a byte array must hold bytes.
  RemoteCommands& requests = requests_;
  for (const nlohmann::json& value : {nlohmann::json(std::string("/tmp/a\0b.png", 12)), nlohmann::json::array({47, 256}),
                                      nlohmann::json::array({47, -1}), nlohmann::json::array({47, 0, 97}),
                                      nlohmann::json::array(), nlohmann::json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(requests.Handle(command_message::kOpenWallpaper, value).value("error", ""), "the request names no file");
  }
}

// "--set link/../x.png" means the x.png beside the folder the link points to, as for every
// other program: a lexical clean-up would name the x.png beside the link.
TEST(CommandLineFileTest, ALinkFollowedByDotDotIsWhereTheShellGoes) {
  test::TempDir folder;
  const fs::path real = folder.path() / "real";
  fs::create_directories(real / "inner");
  test::WriteFile(real / "x.png", "the one meant");
  fs::create_directories(folder.path() / "top");
  test::WriteFile(folder.path() / "top" / "x.png", "the wrong one");
  fs::create_directory_symlink(real / "inner", folder.path() / "top" / "link");
  const std::string given = (folder.path() / "top" / "link" / ".." / "x.png").string();
  const std::string absolute = AbsoluteFile(ParseCommandLine({"--set", given}));
  EXPECT_EQ(test::ReadFile(absolute), "the one meant") << absolute;
}

// Anyone may take the port before the program does. A listener of another user that greets
// as the program and agrees to everything must get neither a path nor "quit".
TEST(CommandLineStrangerTest, AListenerOfAnotherUserIsToldAndGetsNothing) {
  QUOR_NEED(::geteuid() == 0, "acting as another user needs root");
  static constexpr char kConnected[] = "\x14\0\0\0{\"type\":\"connected\"}";
  static constexpr char kAgreed[] = "\x3c\0\0\0{\"type\":\"command_result\",\"value\":{\"ok\":true,\"wallpaper\":\"\"}}";
  static_assert(sizeof kConnected - 1 == 4 + 0x14 && sizeof kAgreed - 1 == 4 + 0x3c);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--set", "/tmp/private/holiday.png"},
                                                    std::vector<std::string>{"--quit"}}) {
    SCOPED_TRACE(arguments.front());
    int ports[2];
    ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
    const int portRead = ports[0], portWrite = ports[1];
    test::ForeignProcess stranger(test::kNobody, [&] {
      return test::ListenAsAStranger(0, portWrite, kConnected, sizeof kConnected - 1, kAgreed, sizeof kAgreed - 1, 10000);
    });
    ::close(portWrite);
    pollfd entry{portRead, POLLIN, 0};
    std::uint16_t port = 0;
    const bool told = ::poll(&entry, 1, 10000) == 1 && ::read(portRead, &port, sizeof port) == sizeof port;
    ::close(portRead);
    ASSERT_TRUE(told) << "the stranger did not listen";

    std::ostringstream out, err;
    EXPECT_EQ(RunCommandLine(ParseCommandLine(arguments), out, err, ntohs(port)), kExitFailure);
    EXPECT_EQ(err.str(), "quor-live-wallpaper: 127.0.0.1:" + std::to_string(ntohs(port)) +
                             " is served by a program of another user (65534), not by yours: nothing was sent to it\n");
    EXPECT_EQ(stranger.Wait(), test::kClosedWithoutAWord) << "the stranger read nothing from us";
  }
}

}  // namespace
}  // namespace quor
