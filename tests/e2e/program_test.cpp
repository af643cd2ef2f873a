// The real program under a private Xvfb with a private home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/https_test_server.h"
#include "support/library_fixture.h"
#include "support/x_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class Program {
 public:
  Program(const fs::path& home, const std::string& display, const std::vector<std::string>& extraEnvironment = {})
      : log_(home / ("program-" + std::to_string(++count_) + ".log")) {
    std::vector<std::string> environment{
        "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + home.string(), "DISPLAY=" + display,
        "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    std::vector<std::string> copies(environment);
    for (auto& entry : copies) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char program[] = QUOR_PROGRAM_PATH;
    char ignored[] = "--arguments-have-no-effect";
    char* argv[] = {program, ignored, nullptr};
    ::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it ended within `limit`, or -1.
  int WaitForExit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Terminate() { ::kill(pid_, SIGTERM); }
  std::string Log() const { return test::ReadFile(log_); }

 private:
  static inline int count_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

using test::Eventually;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    settings_ = home_.path() / "config" / "Tarvane Software" / "Quor Live Wallpaper" / "settings.json";
  }
  json Settings() const {
    const std::string text = test::ReadFile(settings_);
    return text.empty() ? json() : json::parse(text);
  }

  test::TempDir home_;
  std::unique_ptr<test::XServer> server_;
  fs::path settings_;
};

TEST_F(ProgramTest, FirstRunNewestInstanceWinsAndTerminationIsOrderly) {
  Program first(home_.path(), server_->display());
  ASSERT_TRUE(Eventually([&] { return Settings().contains("userId"); })) << first.Log();
  const json settings = Settings();
  EXPECT_EQ(settings["startedBefore"], true);
  EXPECT_EQ(settings["version"], 1);
  EXPECT_EQ(settings["userId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(fs::exists(home_.path() / "config" / "autostart" / "QuorBackdrop.desktop"));
  ASSERT_TRUE(Eventually([&] { return first.Log().find("ServerThreadFunc") != std::string::npos; }));

  Program second(home_.path(), server_->display());
  EXPECT_EQ(first.WaitForExit(), 0) << "the running instance ends in order";
  EXPECT_THAT(first.Log(), ::testing::HasSubstr("NetworkManager::Finalize"));
  ASSERT_TRUE(Eventually([&] { return second.Log().find("ServerThreadFunc") != std::string::npos; }));
  EXPECT_THAT(second.Log(), ::testing::Not(::testing::HasSubstr("bind failed"))) << "the port was free again";
  EXPECT_EQ(Settings()["userId"], settings["userId"]) << "not a first run any more";

  second.Terminate();
  EXPECT_EQ(second.WaitForExit(), 0);
}

TEST_F(ProgramTest, TheSavedWallpaperIsShownAgainAtTheNextStart) {
  // A red picture installed as a package, saved as the running wallpaper.
  const fs::path version = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "red" / "1";
  fs::create_directories(version);
  test::WriteFile(version / "manifest.json", test::MediaManifest("Red", "image", "red.png").dump());
  ASSERT_TRUE(cv::imwrite((version / "red.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255))));
  fs::create_directories(settings_.parent_path());
  test::WriteFile(settings_, json{{"startedBefore", true}, {"runningWallpaper", (version / "red.png").string()}}.dump());

  Program program(home_.path(), server_->display());
  xcb_connection_t* connection = xcb_connect(server_->display().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const auto rootPixelIsRed = [&] {
    // Read what the screen shows through the root window.
    auto* image = xcb_get_image_reply(
        connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 640, 360, 1, 1, ~0u), nullptr);
    bool red = image != nullptr && xcb_get_image_data(image)[2] == 255 && xcb_get_image_data(image)[1] == 0;
    std::free(image);
    return red;
  };
  EXPECT_TRUE(Eventually(rootPixelIsRed)) << program.Log();
  xcb_disconnect(connection);

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(Settings()["runningWallpaper"], (version / "red.png").string()) << "kept for the next start";
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST_F(ProgramTest, ALiveWallpaperRunsItsRunnerUntilTheProgramEnds) {
  // A live package without a build for this platform: it runs with the "runnerPath" runner,
  // a script that writes down its process id and waits to be ended.
  const fs::path version = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "aurora" / "1";
  fs::create_directories(version);
  json manifest = test::LiveManifest("Aurora", "game/aurora.win");
  manifest["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]["runner"]["download_url"] = json::object();
  test::WriteFile(version / "manifest.json", manifest.dump());
  const fs::path pidFile = home_.path() / "runner.pid";
  const fs::path runner = home_.path() / "runner.sh";
  test::WriteFile(runner, "#!/bin/sh\necho $$ > \"" + pidFile.string() + "\"\nexec sleep 60\n");
  fs::permissions(runner, fs::perms::owner_all);
  fs::create_directories(settings_.parent_path());
  test::WriteFile(settings_, json{{"startedBefore", true},
                                  {"runnerPath", runner.string()},
                                  {"runningWallpaper", (version / "game" / "aurora.win").string()}}
                                 .dump());

  Program program(home_.path(), server_->display());
  ASSERT_TRUE(Eventually([&] { return !test::ReadFile(pidFile).empty(); })) << program.Log();
  const pid_t runnerPid = std::stoi(test::ReadFile(pidFile));
  EXPECT_EQ(::kill(runnerPid, 0), 0) << "the runner runs";

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(runnerPid, 0) != 0; })) << "the runner was ended with the program";
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("NetworkManager::Finalize"));
  EXPECT_EQ(Settings()["runningWallpaper"], (version / "game" / "aurora.win").string());
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// Top-level windows titled like ours that are not the background window, and mapped.
bool DownloadWindowShown(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  bool shown = false;
  auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
  const auto property = [&](xcb_window_t window, xcb_atom_t atom) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string value;
    if (reply != nullptr) {
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return value;
  };
  for (int i = 0; tree != nullptr && i < xcb_query_tree_children_length(tree); ++i) {
    const xcb_window_t window = xcb_query_tree_children(tree)[i];
    auto* attributes = xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (viewable && property(window, XCB_ATOM_WM_NAME) == "Quor Live Wallpaper" &&
        property(window, XCB_ATOM_WM_CLASS).find("QuorLWBackgroundClass") == std::string::npos) {
      shown = true;
    }
  }
  std::free(tree);
  xcb_disconnect(connection);
  return shown;
}

TEST_F(ProgramTest, AMissingRunnerIsDownloadedWithItsWindowShownThenStartedWithThePackage) {
  // The publisher's server: a runner (a script writing down its arguments) and its signature.
  const auto pki = test::TestPki::Create(home_.path());
  const auto publisher = test::TestSigner::Create("Runner Publisher");
  const fs::path argumentsFile = home_.path() / "runner.args";
  std::string runner = "#!/bin/sh\necho \"$@\" > \"" + argumentsFile.string() + "\"\nexec sleep 60\n";
  runner.append(200'000, '#');  // big enough to be seen arriving
  test::TestResponse body;
  body.body = runner;
  body.chunkSize = 10'000;
  body.chunkDelay = 100ms;
  test::TestResponse signature;
  signature.body = publisher.SignDetached(runner);
  test::HttpsTestServer server(pki, [&](const test::RecordedRequest& request) {
    return request.path == "/linux/lw-runner" ? body : signature;
  });

  const fs::path version = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "aurora" / "1";
  fs::create_directories(version);
  json manifest = test::LiveManifest("Aurora", "game/aurora.win");
  manifest["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]["runner"] = {
      {"version", "7.1"},
      {"download_url", {{"linux", "https://127.0.0.1:" + std::to_string(server.port()) + "/linux/lw-runner"}}}};
  test::WriteFile(version / "manifest.json", manifest.dump());
  fs::create_directories(settings_.parent_path());
  test::WriteFile(settings_, json{{"startedBefore", true}}.dump());

  Program program(home_.path(), server_->display(),
                  {"QUOR_EXTRA_CA_FILE=" + pki.caFile.string(), "QUOR_RUNNER_SIGNER_THUMBPRINT=" + publisher.thumbprint});
  ASSERT_TRUE(Eventually([&] { return program.Log().find("ServerThreadFunc") != std::string::npos; })) << program.Log();
  test::FrameClient client(38183);
  ASSERT_TRUE(client.connected());
  const fs::path game = version / "game" / "aurora.win";
  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", game.string()}}.dump());

  EXPECT_TRUE(Eventually([&] { return DownloadWindowShown(server_->display()); })) << program.Log();
  ASSERT_TRUE(Eventually([&] { return !test::ReadFile(argumentsFile).empty(); }, 30s)) << program.Log();
  EXPECT_EQ(test::ReadFile(argumentsFile), "-wallpaper -game " + game.string() + " -monitor main\n");
  EXPECT_FALSE(DownloadWindowShown(server_->display()));
  const fs::path kept = settings_.parent_path() / "Runners" / "7.1" / "lw-runner";
  EXPECT_EQ(test::ReadFile(kept), runner);
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Total download size is " + std::to_string(runner.size())));

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
}

}  // namespace
}  // namespace quor
