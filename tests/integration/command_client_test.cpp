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
#include "support/library_fixture.h"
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
    if (ender_.joinable()) ender_.join();
    network_.Finalize();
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
  int quits_ = 0;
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

}  // namespace
}  // namespace quor
