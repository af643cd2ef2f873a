// The real program under a private Xvfb with a private home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "platform/linux/autostart_entry.h"
#include "support/desktop_probe.h"
#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/https_test_server.h"
#include "support/library_fixture.h"
#include "support/program_process.h"
#include "support/x_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using Program = test::ProgramProcess;
using test::Eventually;

// Runs the real program against a virtual screen and an empty home directory, and judges it from
// outside: by its settings file, its log, its exit code, its socket on port 38183 and what the
// screen shows. GoogleTest builds a new fixture for each test, so home and display are not shared
// between tests, but the port number is fixed. That is why the tests end their program and wait
// for its exit before they return. Tests that need a saved state write the settings file before
// they start the program.
class ProgramTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no program is started against a
  // display that is not there.
  void SetUp() override {
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    // Only the path is worked out here. The file comes into being when the program saves its
    // settings or when a test writes it beforehand.
    settings_ = home_.path() / "config" / "Tarvane Software" / "Quor Live Wallpaper" / "settings.json";
  }
  // The server logs "ServerThreadFunc" a moment before it listens: knock until it answers.
  static std::unique_ptr<test::FrameClient> Connect() {
    // Each attempt builds a new client, and the last one is handed out. The result of Eventually
    // is not checked here, so after a timeout the client may be unconnected: callers assert
    // connected() before they use it.
    std::unique_ptr<test::FrameClient> client;
    Eventually([&] {
      client = std::make_unique<test::FrameClient>(38183);
      return client->connected();
    });
    return client;
  }
  // Empty text gives a null json, on which contains() is simply false, so the result can be polled
  // before anything was saved. Text that is not complete JSON makes json::parse throw.
  json Settings() const {
    const std::string text = test::ReadFile(settings_);
    return text.empty() ? json() : json::parse(text);
  }

  // Declared first and so destroyed last: the X server goes before the directory does. Program
  // objects are locals of the test bodies and are gone before either.
  test::TempDir home_;
  std::unique_ptr<test::XServer> server_;
  fs::path settings_;
};

TEST_F(ProgramTest, FirstRunNewestInstanceWinsAndTerminationIsOrderly) {
  Program first(home_.path(), server_->display());
  // The settings are polled because the program writes them at some point after its start; the
  // copy taken next is the reference for the comparison with the second run.
  ASSERT_TRUE(Eventually([&] { return Settings().contains("userId"); })) << first.Log();
  const json settings = Settings();
  EXPECT_EQ(settings["startedBefore"], true);
  EXPECT_EQ(settings["version"], 1);
  EXPECT_EQ(settings["userId"].get<std::string>().size(), 36u);
  // A checkout others could write to (e.g. under /tmp) is refused on purpose.
  const bool safeLocation = !platform::UnsafeProgramLocation(QUOR_PROGRAM_PATH, ::geteuid());
  // Checks both directions: the autostart entry must exist when the location is accepted and must
  // be absent when it is refused, so the test holds wherever the build directory lies.
  EXPECT_EQ(fs::exists(home_.path() / "config" / "autostart" / "QuorBackdrop.desktop"), safeLocation) << first.Log();
  // The second instance must meet one that has already reached its server thread; otherwise the
  // later check that the port was free again would prove little.
  ASSERT_TRUE(Eventually([&] { return first.Log().find("ServerThreadFunc") != std::string::npos; }));

  Program second(home_.path(), server_->display());
  // Nothing here signals the first instance: its exit is brought about by the start of the second.
  // Code 0 together with the Finalize line tells an orderly end from a kill.
  EXPECT_EQ(first.WaitForExit(), 0) << "the running instance ends in order";
  EXPECT_THAT(first.Log(), ::testing::HasSubstr("NetworkManager::Finalize"));
  ASSERT_TRUE(Eventually([&] { return second.Log().find("ServerThreadFunc") != std::string::npos; }));
  EXPECT_THAT(second.Log(), ::testing::Not(::testing::HasSubstr("bind failed"))) << "the port was free again";
  EXPECT_EQ(Settings()["userId"], settings["userId"]) << "not a first run any more";

  second.Terminate();
  EXPECT_EQ(second.WaitForExit(), 0);
}

// After the rename the path names a new file while the old process still runs the replaced one. On
// Linux its /proc exe link then no longer reads as the plain path, so recognising a running
// instance by an equal path alone would miss it.
TEST_F(ProgramTest, AnInstanceWhoseExecutableAnUpgradeReplacedIsStillEnded) {
  const fs::path installed = home_.path() / "bin" / "quor-live-wallpaper";
  fs::create_directories(installed.parent_path());
  fs::copy_file(QUOR_PROGRAM_PATH, installed);
  Program old(home_.path(), server_->display(), {}, installed);
  ASSERT_TRUE(Eventually([&] { return old.Log().find("ServerThreadFunc") != std::string::npos; })) << old.Log();

  // As a package manager does: the new file is renamed over the old one.
  const fs::path upgrade = installed.parent_path() / ".upgrade";
  // The copy is made beside the target so that the rename stays within one file system and swaps
  // the file in one step. Writing into the executable of a running process would be refused by
  // Linux.
  fs::copy_file(QUOR_PROGRAM_PATH, upgrade);
  fs::rename(upgrade, installed);

  Program upgraded(home_.path(), server_->display(), {}, installed);
  EXPECT_EQ(old.WaitForExit(), 0) << "two instances would run side by side";
  upgraded.Terminate();
  EXPECT_EQ(upgraded.WaitForExit(), 0);
}

TEST_F(ProgramTest, StartedWithoutAnyoneReadingItWritesNoDiagnostics) {
  // Standard error is a file here, as when the session starts the program: no terminal.
  Program program(home_.path(), server_->display(), {"QUOR_DEBUG_OUTPUT="});
  std::unique_ptr<test::FrameClient> client;
  // Connecting is not enough: the greeting must arrive as well, and it is consumed here, so the
  // next frame read is the answer to the ping.
  ASSERT_TRUE(Eventually([&] {
    client = std::make_unique<test::FrameClient>(38183);
    return client->connected() && client->ReadFrame() == "{\"type\": \"connected\"}";
  })) << program.Log();
  // The ping gives the program a frame to handle. Without it, the absence of that frame from the
  // log below would say nothing.
  client->SendFrame(R"({"type":"ping"})");
  EXPECT_EQ(client->ReadFrame(), "{\"type\": \"pong\"}");
  client.reset();

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
  // Read only after the exit, so that lines written during shutdown would be in it. The three
  // strings stand for start, a received frame and shutdown.
  const std::string log = program.Log();
  for (const char* line : {"ServerThreadFunc", "{\"type\":\"ping\"}", "NetworkManager::Finalize"}) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(line)));
  }
}

TEST_F(ProgramTest, OnATerminalOnlyWarningsAreShown) {
  // Standard error is a terminal, as when a user starts the program from one: the internal
  // lines stay out of it, what went wrong comes in (no tray on this bare server).
  std::vector<std::string> environment{"HOME=" + home_.path().string(),
                                       "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                       "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                       "XDG_RUNTIME_DIR=" + home_.path().string(),
                                       "DISPLAY=" + server_->display(), "PATH=/usr/bin:/bin"};
  // execve wants a null-terminated array of mutable pointers. They point into the strings of
  // environment, which must therefore stay unchanged from here on. The child gets only these
  // variables, nothing from the session that runs the tests.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = QUOR_PROGRAM_PATH;
  char* argv[] = {path.data(), nullptr};
  int terminal = -1;
  // forkpty makes the new terminal the child's standard input, output and error, and gives the
  // parent the other end in terminal. All arguments are prepared before the fork, so the child has
  // only to call execve, or leave with 127 if that fails.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  std::string shown;
  // Takes what is there without blocking, since poll has a timeout of 0. It is called inside the
  // waiting loops so that the terminal's buffer is emptied while the program runs; a full one
  // would block its writes.
  const auto read = [&] {
    char buffer[4096];
    pollfd fd{terminal, POLLIN, 0};
    while (::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0) {
      const ssize_t got = ::read(terminal, buffer, sizeof buffer);
      // Once the other side of the terminal is closed, Linux reports an error on read rather than
      // an end of file; both end the loop.
      if (got <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
  };
  std::unique_ptr<test::FrameClient> client;
  ASSERT_TRUE(Eventually([&] {
    read();
    client = std::make_unique<test::FrameClient>(38183);
    return client->connected() && client->ReadFrame() == "{\"type\": \"connected\"}";
  })) << shown;
  client->SendFrame(R"({"type":"ping"})");
  EXPECT_EQ(client->ReadFrame(), "{\"type\": \"pong\"}");
  client.reset();
  EXPECT_TRUE(Eventually([&] {
    read();
    return shown.find("No system tray on this desktop") != std::string::npos;
  })) << shown;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test::WaitForChildExit(pid, 10s), 0);
  // One last read after the exit collects what was written during shutdown, before the descriptor
  // is closed.
  read();
  ::close(terminal);
  for (const char* line : {"ServerThreadFunc", "{\"type\":\"ping\"}", "NetworkManager::Finalize"}) {
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr(line)));
  }
}

TEST_F(ProgramTest, TheSavedWallpaperIsShownAgainAtTheNextStart) {
  // A red picture installed as a package, saved as the running wallpaper.
  const fs::path version = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "red" / "1";
  fs::create_directories(version);
  test::WriteFile(version / "manifest.json", test::MediaManifest("Red", "image", "red.png").dump());
  // OpenCV orders channels blue, green, red, so (0, 0, 255) is red. The picture is 160 by 90, the
  // same 16:9 shape as the 1280x720 screen.
  ASSERT_TRUE(cv::imwrite((version / "red.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255))));
  fs::create_directories(settings_.parent_path());
  test::WriteFile(settings_, json{{"startedBefore", true}, {"runningWallpaper", (version / "red.png").string()}}.dump());

  Program program(home_.path(), server_->display());
  test::DesktopProbe probe(server_->display());
  const auto rootPixelIsRed = [&] {
    // The centre of the 1280x720 screen. The probe's pixel has red at index 2, as the comparison
    // below relies on.
    const auto pixel = probe.Pixel(640, 360);  // what the screen shows there
    return pixel[2] == 255 && pixel[1] == 0;
  };
  EXPECT_TRUE(Eventually(rootPixelIsRed)) << program.Log();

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
  // An empty object leaves no download address for any platform, so the runner can only come from
  // "runnerPath".
  manifest["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]["runner"]["download_url"] = json::object();
  test::WriteFile(version / "manifest.json", manifest.dump());
  const fs::path pidFile = home_.path() / "runner.pid";
  const fs::path runner = home_.path() / "runner.sh";
  // exec replaces the shell by sleep under the same process id, so the number in the file stays
  // that of the process to be ended.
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
  // Signal 0 delivers nothing and only tests whether the process id exists. It also succeeds for a
  // zombie, so the check after the exit passes only once the runner has been collected too.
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

// A mapped top-level window titled like ours that is not the background window.
bool DownloadWindowShown(const std::string& display) {
  // Looks at the windows of one moment only, so a caller waiting for the window to appear has to
  // poll.
  test::DesktopProbe probe(display);
  const auto windows = probe.Windows();
  return std::any_of(windows.begin(), windows.end(), [](const test::ProbedWindow& window) {
    return window.viewable && window.title == "Quor Live Wallpaper" && window.klass != "QuorLWBackgroundClass";
  });
}

TEST_F(ProgramTest, AMissingRunnerIsDownloadedWithItsWindowShownThenStartedWithThePackage) {
  // The publisher's server: a runner (a script writing down its arguments) and its signature.
  const auto pki = test::TestPki::Create(home_.path());
  const auto publisher = test::TestSigner::Create("Runner Publisher");
  const fs::path argumentsFile = home_.path() / "runner.args";
  std::string runner = "#!/bin/sh\necho \"$@\" > \"" + argumentsFile.string() + "\"\nexec sleep 60\n";
  // The padding follows "exec sleep 60", so the shell never gets to it. At 10,000 bytes per chunk
  // and 100 ms between chunks, the 200,000 bytes stretch the download to about two seconds, long
  // enough for polling to catch the window.
  runner.append(200'000, '#');  // big enough to be seen arriving
  test::TestResponse body;
  body.body = runner;
  body.chunkSize = 10'000;
  body.chunkDelay = 100ms;
  test::TestResponse signature;
  // Signed after the padding was added, because the signature has to cover exactly the bytes that
  // are served.
  signature.body = publisher.SignDetached(runner);
  // Any path other than the runner's gets the signature. The handler refers to body and signature,
  // which are declared before the server and so outlive it.
  test::HttpsTestServer server(pki, [&](const test::RecordedRequest& request) {
    return request.path == "/linux/lw-runner" ? body : signature;
  });

  const fs::path version = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "aurora" / "1";
  fs::create_directories(version);
  json manifest = test::LiveManifest("Aurora", "game/aurora.win");
  // Filled in after the server has started, since its port is part of the address.
  manifest["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]["runner"] = {
      {"version", "7.1"},
      {"download_url", {{"linux", "https://127.0.0.1:" + std::to_string(server.port()) + "/linux/lw-runner"}}}};
  test::WriteFile(version / "manifest.json", manifest.dump());
  fs::create_directories(settings_.parent_path());
  test::WriteFile(settings_, json{{"startedBefore", true}}.dump());

  Program program(home_.path(), server_->display(),
                  {"QUOR_EXTRA_CA_FILE=" + pki.caFile.string(), "QUOR_RUNNER_SIGNER_THUMBPRINT=" + publisher.thumbprint});
  ASSERT_TRUE(Eventually([&] { return program.Log().find("ServerThreadFunc") != std::string::npos; })) << program.Log();
  const auto connection = Connect();
  test::FrameClient& client = *connection;
  ASSERT_TRUE(client.connected());
  const fs::path game = version / "game" / "aurora.win";
  client.SendFrame(json{{"type", "set_wallpaper"}, {"value", game.string()}}.dump());

  // Checked before waiting for the runner, because the window is up only for the download; after
  // the runner has written its arguments it must be gone.
  EXPECT_TRUE(Eventually([&] { return DownloadWindowShown(server_->display()); })) << program.Log();
  ASSERT_TRUE(Eventually([&] { return !test::ReadFile(argumentsFile).empty(); }, 30s)) << program.Log();
  // The script's echo joins its arguments with single spaces and ends the line, so this compares
  // the whole command line in order.
  EXPECT_EQ(test::ReadFile(argumentsFile), "-wallpaper -game " + game.string() + " -monitor main\n");
  EXPECT_FALSE(DownloadWindowShown(server_->display()));
  // The kept copy lies under the manifest's version, "7.1", and bears the last part of the
  // download path as its name.
  const fs::path kept = settings_.parent_path() / "Runners" / "7.1" / "lw-runner";
  EXPECT_EQ(test::ReadFile(kept), runner);
  EXPECT_THAT(program.Log(), ::testing::HasSubstr("Total download size is " + std::to_string(runner.size())));

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// A runner that ends at once (its game file is empty or not JSON) is a wallpaper that
// failed: the request says so and nothing is saved. Every runner that ended is collected,
// also one that ends long after it started, so none stays a zombie.
TEST_F(ProgramTest, ARunnerThatEndsAtOnceFailsTheWallpaperAndEveryRunnerIsCollected) {
  const fs::path extensions = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions";
  for (const std::string name : {"bad", "good"}) {
    fs::create_directories(extensions / name / "1");
    json manifest = test::LiveManifest(name, "game/" + name + ".win");
    // With no download address, both packages use the script from "runnerPath".
    manifest["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]["runner"]["download_url"] = json::object();
    test::WriteFile(extensions / name / "1" / "manifest.json", manifest.dump());
    fs::create_directories(extensions / name / "1" / "game");
    test::WriteFile(extensions / name / "1" / "game" / (name + ".win"), name == "bad" ? "" : "{}");
  }
  // Writes down its process id; "bad" ends at once, "good" after three seconds.
  const fs::path runner = home_.path() / "runner.sh";
  test::WriteFile(runner, "#!/bin/sh\necho $$ > \"" + home_.path().string() + "/$(basename \"$3\").pid\"\n"
                          "case \"$3\" in *bad.win) exit 3;; esac\nexec sleep 3\n");
  fs::permissions(runner, fs::perms::owner_all);
  fs::create_directories(settings_.parent_path());
  test::WriteFile(settings_, json{{"startedBefore", true}, {"runnerPath", runner.string()}}.dump());

  Program program(home_.path(), server_->display());
  ASSERT_TRUE(Eventually([&] { return program.Log().find("ServerThreadFunc") != std::string::npos; })) << program.Log();
  const auto connection = Connect();
  test::FrameClient& client = *connection;
  ASSERT_TRUE(client.connected());
  // Sends the request and returns the "value" of its command_result, or a null json when no answer
  // comes within 20 seconds.
  const auto open = [&](const std::string& name) {
    client.SendFrame(json{{"type", "open_wallpaper"}, {"value", (extensions / name / "1" / "game" / (name + ".win")).string()}}.dump());
    const auto answer = client.ReadFrameContaining("command_result", 20s);
    return answer ? json::parse(*answer)["value"] : json();
  };
  // Gives 0 as long as no id has been written; collected() treats that as not yet started, not as
  // gone.
  const auto pidOf = [&](const std::string& name) {
    const std::string text = test::ReadFile(home_.path() / (name + ".win.pid"));
    return text.empty() ? 0 : std::stoi(text);
  };
  // A zombie keeps its /proc entry until its parent waits for it, so a vanished entry means the
  // runner was collected, not merely that it ended.
  const auto collected = [](int pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); };

  const json bad = open("bad");
  EXPECT_EQ(bad["ok"], false) << bad << program.Log();
  EXPECT_THAT(bad.value("error", ""), ::testing::EndsWith("bad.win: it could not be shown"));
  EXPECT_EQ(bad["wallpaper"], "");
  EXPECT_TRUE(Eventually([&] { return collected(pidOf("bad")); })) << "no zombie left";
  // The failed request must not leave a wallpaper behind that the next start would try to restore.
  EXPECT_FALSE(Settings().contains("runningWallpaper"));

  const json good = open("good");
  EXPECT_EQ(good["ok"], true) << good << program.Log();
  ASSERT_GT(pidOf("good"), 0);
  // The script sleeps three seconds, so this runner ends well after the request was answered with
  // success. The longer limit leaves room for that.
  EXPECT_TRUE(Eventually([&] { return collected(pidOf("good")); }, 20s)) << "collected after it ended by itself";
  // The saved wallpaper outlives its runner: a runner that ends later by itself does not undo the
  // successful request.
  EXPECT_EQ(Settings()["runningWallpaper"], (extensions / "good" / "1" / "game" / "good.win").string());

  program.Terminate();
  EXPECT_EQ(program.WaitForExit(), 0);
}

}  // namespace
}  // namespace quor
