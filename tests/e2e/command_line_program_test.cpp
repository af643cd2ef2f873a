// The program's command line against the real program on a private Xvfb and home: what it
// prints, what it touches, and what the running instance does with its requests (read from
// the screen of a desktop with a window manager and a panel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "support/command_process.h"
#include "support/desktop_probe.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using test::Eventually;

std::vector<fs::path> Everything(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

class CommandLineProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb, "1280x720x24");
    ASSERT_TRUE(server_->running());
    files_ = files_folder_.path();
    // An earlier program of another test may still be letting go of the port.
    ASSERT_TRUE(test::WaitForFreePort(38183, 15s));
  }
  test::CommandResult Run(const std::vector<std::string>& arguments) {
    return test::RunProgram(home_.path(), server_->display(), arguments);
  }

  test::TempDir home_;
  test::TempDir files_folder_;  // pictures, videos and logs: never in the home
  fs::path files_;
  std::unique_ptr<test::XServer> server_;
};

TEST_F(CommandLineProgramTest, HelpAndVersionPrintAndTouchNothingInAFreshHome) {
  const auto help = Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("Usage: quor-live-wallpaper [OPTION]\n"));
  EXPECT_THAT(help.out, HasSubstr("--set FILE"));
  EXPECT_EQ(help.err, "");
  const auto version = Run({"-session", "abc", "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("quor-live-wallpaper 0.0.32\n"));
  EXPECT_EQ(version.err, "");
  // The short forms people type first: answered, never taken for a start of the program.
  for (const auto& [option, expected] : {std::pair{"-h", help.out}, std::pair{"-V", version.out}}) {
    const auto shortForm = Run({option});
    EXPECT_EQ(shortForm.exitCode, 0) << option;
    EXPECT_EQ(shortForm.out, expected) << option;
    EXPECT_EQ(shortForm.err, "") << option;
  }
  // No first run, no autostart entry, no settings, no data folder: nothing at all.
  EXPECT_THAT(Everything(home_.path()), ::testing::IsEmpty());
}

TEST_F(CommandLineProgramTest, WithNothingRunningRequestsFailWithTheirReason) {
  for (const char* option : {"--next", "--previous", "--clear", "--quit"}) {
    const auto result = Run({option});
    EXPECT_EQ(result.exitCode, 1) << option;
    EXPECT_EQ(result.err, "quor-live-wallpaper: the program is not running\n") << option;
  }
  const fs::path notes = files_ / "notes.txt";
  test::WriteFile(notes, "not a picture");
  struct Case {
    fs::path file;
    const char* reason;
  };
  for (const Case& c : {Case{files_ / "absent.png", "there is no such file"},
                        Case{notes, "it is neither a picture nor a video this program can show"}}) {
    const auto result = Run({"--set", c.file.string()});
    EXPECT_EQ(result.exitCode, 1) << c.file;
    EXPECT_EQ(result.err, "quor-live-wallpaper: " + c.file.string() + ": " + c.reason + "\n");
  }
  // A mistyped option is still ignored, but not in silence; a session manager's own
  // argument passes quietly.
  const auto mistyped = Run({"--bogus", "-session", "abc", "-x", "--next"});
  EXPECT_EQ(mistyped.exitCode, 1);
  EXPECT_EQ(mistyped.err,
            "quor-live-wallpaper: ignoring the unknown option --bogus (see quor-live-wallpaper --help)\n"
            "quor-live-wallpaper: ignoring the unknown option -x (see quor-live-wallpaper --help)\n"
            "quor-live-wallpaper: the program is not running\n");
  const auto usage = Run({"--next", "--quit"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_THAT(usage.err, HasSubstr("only one of"));
  EXPECT_FALSE(test::ReadFile(test::ProgramSettingsPath(home_.path())).find("userId") != std::string::npos)
      << "no program was started";
}

TEST_F(CommandLineProgramTest, SetShowsAPictureAndAVideoNextWalksTheLibraryAndQuitEndsTheInstance) {
  const fs::path picture = files_ / "picture.png";
  ASSERT_TRUE(cv::imwrite(picture.string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255))));
  const fs::path clip = files_ / "clip.avi";
  {
    cv::VideoWriter writer(clip.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30,
                           cv::Size(64, 36), true);
    ASSERT_TRUE(writer.isOpened()) << "no XVID writer in this OpenCV";
    for (int i = 0; i < 30; ++i) writer.write(cv::Mat(36, 64, CV_8UC3, cv::Scalar(255, 0, 0)));
  }
  // One package of the library besides the own wallpapers to come: a green picture.
  const fs::path packages = home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions";
  fs::create_directories(packages / "green" / "1");
  test::WriteFile(packages / "green" / "1" / "manifest.json", test::MediaManifest("green", "image", "g.png").dump());
  ASSERT_TRUE(cv::imwrite((packages / "green" / "1" / "g.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 255, 0))));

  // On a desktop as users have it: openbox with a panel.
  const std::string missing = test::DesktopSession::MissingPrograms(test::DesktopSession::Kind::OpenboxPanel);
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::TempDir desktopHome;
  test::DesktopSession session(test::DesktopSession::Kind::OpenboxPanel, server_->display(), desktopHome.path());
  ASSERT_TRUE(session.running()) << session.Log();

  // Nothing runs: "--set" starts the program with the picture.
  test::ProgramWithArguments instance(home_.path(), server_->display(), {"--set", picture.string()},
                                      files_ / "instance.log");
  test::DesktopProbe probe(server_->display());
  const auto shows = [&](int blue, int green, int red) {
    return Eventually(
        [&] {
          const auto pixel = probe.Pixel(640, 360);
          return std::abs(pixel[0] - blue) < 60 && std::abs(pixel[1] - green) < 60 && std::abs(pixel[2] - red) < 60;
        },
        60s);
  };
  ASSERT_TRUE(shows(0, 0, 255)) << instance.Log();
  ASSERT_TRUE(Eventually([&] { return instance.Log().find("ServerThreadFunc") != std::string::npos; }));

  // Running: the video is handed to it.
  auto result = Run({"--set", clip.string()});
  ASSERT_EQ(result.exitCode, 0) << result.err << instance.Log();
  EXPECT_TRUE(shows(255, 0, 0)) << instance.Log();

  // The menu's order: "Video" (clip) before "Image" (green, picture); game files beside the
  // program, if the build put any there, come first. Wrapping around is the core's tests'.
  for (const auto& [option, colour] : {std::pair{"--next", cv::Scalar(0, 255, 0)}, std::pair{"--next", cv::Scalar(0, 0, 255)},
                                       std::pair{"--previous", cv::Scalar(0, 255, 0)}}) {
    result = Run({option});
    EXPECT_EQ(result.exitCode, 0) << option << result.err;
    EXPECT_TRUE(shows(static_cast<int>(colour[0]), static_cast<int>(colour[1]), static_cast<int>(colour[2])))
        << option << instance.Log();
  }

  // What cannot be shown is refused, naming the file; the instance goes on.
  const fs::path notes = files_ / "notes.txt";
  test::WriteFile(notes, "not a picture");
  result = Run({"--set", notes.string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "quor-live-wallpaper: " + notes.string() + ": it is neither a picture nor a video this program can show\n");

  // Both are the user's own wallpapers now: copies in the data folder, named after the files.
  const fs::path own = home_.path() / "config" / "Tarvane Software" / "Quor Live Wallpaper" / "Own wallpapers";
  EXPECT_EQ(test::ReadFile(own / "picture" / "1" / "wallpaper.png"), test::ReadFile(picture));
  EXPECT_EQ(test::ReadFile(own / "clip" / "1" / "wallpaper.avi"), test::ReadFile(clip));

  result = Run({"--quit"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(instance.WaitForExit(15s), 0) << instance.Log();
  EXPECT_THAT(instance.Log(), HasSubstr("NetworkManager::Finalize"));
}

}  // namespace
}  // namespace quor
