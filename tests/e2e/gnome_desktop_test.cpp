// GNOME on Wayland: its compositor draws the desktop's background itself and lets no client
// below its windows (no layer-shell). weston, which has no layer-shell either, stands in for
// it, and GSettings' keyfile store for dconf: a picture reaches the screen through
// org.gnome.desktop.background, and the user's own background comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/command_process.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/numbered_video.h"
#include "support/program_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

// Drives the program from outside and judges it by what gsettings reads back and by the picture
// file the setting names; weston's own screen is not looked at. SetUp stores a user's background
// and installs one orange picture. Each test writes the program's settings with SaveRunning before
// a start, then polls the store until the expected background appears. The program and the
// Gsettings helper must use the same home_ and the same backend, or neither would see the other's
// writes.
extern char** environ;

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kWeston = "/usr/bin/weston";
// In the form gsettings prints a string, single quotes included, so that Get's result compares
// directly with it.
constexpr const char* kUsersPicture = "'file:///usr/share/backgrounds/users%20own.png'";

// weston headless, on a socket of its own.
class Weston {
 public:
  // Returns once the socket exists or 10 s have passed. After a failed spawn pid_ is -1, so there
  // is no wait and running() is false.
  Weston() {
    ::chmod(runtime_.path().c_str(), 0700);
    socket_ = (runtime_.path() / "wayland-gnome-test").string();
    std::vector<std::string> argv{kWeston, "--backend=headless-backend.so", "--socket=wayland-gnome-test",
                                  "--width=640", "--height=480", "--idle-time=0",
                                  "--log=" + (runtime_.path() / "weston.log").string()};
    // This replaces the whole environment: the display variables of the desktop running the tests
    // do not reach weston.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_.path().string(), "PATH=/usr/bin:/bin",
                                 "HOME=" + runtime_.path().string()};
    // The pointers lead into argv and env, which must not change before the spawn returns.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, kWeston, nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    // A successful spawn only means that a process exists; clients can connect once the socket is
    // there.
    running_ = pid_ > 0 && test::Eventually([&] { return fs::exists(socket_); }, 10s);
  }
  ~Weston() {
    // Without this guard a pid_ of -1 would make kill signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (test::WaitForChildExit(pid_, 5s) < 0) {
        ::kill(pid_, SIGKILL);
        test::WaitForChildExit(pid_, 5s);
      }
    }
  }
  bool running() const { return running_; }
  const std::string& socket() const { return socket_; }
  std::string Log() const { return test::ReadFile(runtime_.path() / "weston.log"); }

 private:
  // Declared first and so destroyed last; the destructor has ended weston by then, whose socket
  // and log lie in here.
  test::TempDir runtime_;
  std::string socket_;
  pid_t pid_ = -1;
  bool running_ = false;
};

class GnomeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUOR_NEED(::access(kWeston, X_OK) == 0, "not installed: weston (scripts/install-deps)");
    QUOR_NEED(fs::exists("/usr/share/glib-2.0/schemas/org.gnome.desktop.background.gschema.xml"),
              "not installed: gsettings-desktop-schemas (scripts/install-deps)");
    ASSERT_TRUE(weston_.running()) << weston_.Log();
    // The user's own background, as GNOME's settings hold it.
    ASSERT_TRUE(Gsettings("set", "picture-uri", kUsersPicture));
    ASSERT_TRUE(Gsettings("set", "picture-options", "'zoom'"));

    const fs::path version =
        home_.path() / "config" / "Tarvane Software" / "Tarvane Quor Stable" / "Extensions" / "media" / "1";
    fs::create_directories(version);
    test::WriteFile(version / "manifest.json", test::MediaManifest("Media", "image", "orange.png").dump());
    picture_ = version / "orange.png";
    // OpenCV orders channels blue, green, red, so this is orange. At 160x90 it has neither the
    // size nor the shape of the 640x480 output.
    ASSERT_TRUE(cv::imwrite(picture_.string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 140, 250))));
    ASSERT_TRUE(test::WaitForFreePort(38183, 10s));
  }

  // Replaces the settings file as a whole, so call it between runs. An empty path leaves no
  // wallpaper to restore.
  void SaveRunning(const fs::path& picture) {
    fs::create_directories(test::ProgramSettingsPath(home_.path()).parent_path());
    test::WriteFile(test::ProgramSettingsPath(home_.path()),
                    json{{"startedBefore", true}, {"runningWallpaper", picture.string()}}.dump());
  }

  std::vector<std::string> Environment() const {
    return {"WAYLAND_DISPLAY=" + weston_.socket(), "XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=keyfile"};
  }

  // `gsettings ACTION org.gnome.desktop.background KEY [VALUE]` in the program's store;
  // what it printed lands in `output`.
  bool Gsettings(const std::string& action, const std::string& key, const std::string& value = {},
                 std::string* output = nullptr) const {
    std::string command = "env -i GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + (home_.path() / "config").string() +
                          "' HOME='" + home_.path().string() + "' /usr/bin/gsettings " + action +
                          " org.gnome.desktop.background " + key;
    // The double quotes carry the value's own single quotes through the shell: 'zoom' arrives with
    // them. A value must therefore hold no double quote, dollar sign or backtick.
    if (!value.empty()) command += " \"" + value + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const bool ok = ::pclose(pipe) == 0;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Filled on failure too. Get ignores the result, so a failed call yields text that matches no
    // expected value, and the polling tries again.
    if (output != nullptr) *output = text;
    return ok;
  }
  std::string Get(const std::string& key) const {
    std::string value;
    Gsettings("get", key, {}, &value);
    return value;
  }

  // Both picture keys name a picture of ours, spanned, and its middle is orange.
  bool ShowsOurs(std::string* seen) const {
    const std::string uri = Get("picture-uri");
    *seen = uri + " / " + Get("picture-uri-dark") + " / " + Get("picture-options");
    const std::string prefix = "'file://" + home_.path().string() + "/config/Tarvane%20Software/Quor%20Live%20Wallpaper/";
    if (!uri.starts_with(prefix) || Get("picture-uri-dark") != uri || Get("picture-options") != "'spanned'") return false;
    std::string path = uri.substr(8, uri.size() - 9);
    for (std::size_t at; (at = path.find("%20")) != std::string::npos;) path.replace(at, 3, " ");
    const cv::Mat shown = cv::imread(path);
    // An unreadable file gives an empty Mat, 0x0, and ends here too, before the pixel access.
    if (shown.cols != 640 || shown.rows != 480) return false;
    const auto pixel = shown.at<cv::Vec3b>(240, 320);
    *seen += " centre " + std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]);
    // Each channel may be off by 6 from scaling: a green of 134 passes, 133 does not.
    return std::abs(pixel[0] - 0) <= 6 && std::abs(pixel[1] - 140) <= 6 && std::abs(pixel[2] - 250) <= 6;
  }
  bool UsersIsBack() const { return Get("picture-uri") == kUsersPicture && Get("picture-options") == "'zoom'"; }

  static void End(test::ProgramProcess& program) {
    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0) << program.Log();
  }

  Weston weston_;
  test::TempDir home_;
  fs::path picture_;
};

TEST_F(GnomeProgramTest, APictureIsHandedToTheDesktopsSettingAndTheUsersComesBack) {
  std::string seen;
  SaveRunning(picture_);
  {
    test::ProgramProcess program(home_.path(), "", Environment());
    EXPECT_TRUE(test::Eventually([&] { return ShowsOurs(&seen); }, 20s)) << seen << "\n" << program.Log();
    EXPECT_THAT(program.Log(), ::testing::HasSubstr("Desktop layer: GNOME on Wayland"));
    // A second process makes the request while the first still runs, hence the polling afterwards.
    const auto cleared = test::RunProgram(home_.path(), "", {"--clear"});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_TRUE(test::Eventually([&] { return UsersIsBack(); }, 10s)) << "after --clear: " << Get("picture-uri");
    End(program);
  }
  // The run above ended cleared, so the picture is named again.
  SaveRunning(picture_);
  {
    test::ProgramProcess program(home_.path(), "", Environment());
    ASSERT_TRUE(test::Eventually([&] { return ShowsOurs(&seen); }, 20s)) << seen << "\n" << program.Log();
    End(program);
    // Checked once, without polling: the user's setting must be back by the time the process has
    // exited.
    EXPECT_TRUE(UsersIsBack()) << "after the end: " << Get("picture-uri");
  }
  {
    // No SaveRunning before this start: the picture must still be the one to restore after an
    // ordinary end.
    test::ProgramProcess program(home_.path(), "", Environment());
    ASSERT_TRUE(test::Eventually([&] { return ShowsOurs(&seen); }, 20s)) << seen << "\n" << program.Log();
    program.Kill();
    program.WaitForExit();
    EXPECT_TRUE(ShowsOurs(&seen)) << "nothing puts it back but the next start";
  }
  // With no wallpaper to restore, a changed setting can only come from putting the user's
  // background back.
  SaveRunning({});
  test::ProgramProcess program(home_.path(), "", Environment());
  EXPECT_TRUE(test::Eventually([&] { return UsersIsBack(); }, 15s)) << "at the next start: " << Get("picture-uri")
                                                                   << "\n" << program.Log();
  End(program);
}

// Nothing moves there: a video is handed over as one still frame, which stays.
TEST_F(GnomeProgramTest, AVideoIsHandedOverAsOneStillFrame) {
  const fs::path folder = picture_.parent_path();
  // Takes the place of the manifest SetUp wrote, turning the same package into a video.
  test::WriteFile(folder / "manifest.json", test::MediaManifest("Media", "video", "numbered.avi").dump());
  ASSERT_TRUE(test::WriteNumberedVideo(folder / "numbered.avi", test::kVideoFrames));
  SaveRunning(folder / "numbered.avi");
  test::ProgramProcess program(home_.path(), "", Environment());
  const auto ours = [&] { return Get("picture-uri").find("Quor%20Live%20Wallpaper") != std::string::npos; };
  ASSERT_TRUE(test::Eventually(ours, 30s)) << program.Log();
  // Only the name is compared: a new picture under another name within the 2 s would show here.
  const std::string first = Get("picture-uri");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Get("picture-uri"), first) << "the picture handed over changed";
  End(program);
  EXPECT_TRUE(UsersIsBack());
}

}  // namespace
}  // namespace quor
