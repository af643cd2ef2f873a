#include "app/own_wallpapers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "app/remote_commands.h"
#include "app/tray_menu.h"
#include "fakes/fakes.h"
#include "support/library_fixture.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OwnWallpapersTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    files_ = root_.path() / "Pictures";
    fs::create_directories(files_);
    WritePackage("moss", test::MediaManifest("Moss", "image", "moss.png"));
    ASSERT_TRUE(cv::imwrite((packages_ / "moss" / "1.0" / "moss.png").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 90, 0))));
    wallpaper_.Initialize({.background = &background_, .media = &media_});
  }

  fs::path Picture(const std::string& name, cv::Scalar colour = {0, 0, 255}) {
    const fs::path file = files_ / name;
    EXPECT_TRUE(cv::imwrite(file.string(), cv::Mat(24, 32, CV_8UC3, colour)));
    return file;
  }
  fs::path Clip(const std::string& name) {
    const fs::path file = files_ / name;
    cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30,
                           cv::Size(32, 24), true);
    EXPECT_TRUE(writer.isOpened()) << "no XVID writer in this OpenCV";
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar(255, 0, 0)));
    return file;
  }
  std::vector<std::string> LibraryNames() {
    wallpaper_.ScanPackages();
    std::vector<std::string> names;
    for (const auto& record : wallpaper_.Library()) names.push_back(record.name);
    return names;
  }

  fs::path files_;
  test::FakeBackground background_;
  test::FakeMedia media_;
  Wallpaper wallpaper_;
};

TEST_F(OwnWallpapersTest, APictureAndAVideoBecomePackagesOfTheLibraryNamedAfterTheirFiles) {
  const fs::path sea = Picture("Sea at dusk.png");
  const fs::path clip = Clip("clip.avi");
  EXPECT_EQ(MediaTypeOf(sea), WallpaperType::Image);
  EXPECT_EQ(MediaTypeOf(clip), WallpaperType::Video);

  const OpenResult opened = OpenWallpaperFile(wallpaper_, sea);
  ASSERT_TRUE(opened.ok) << opened.error;
  const WallpaperInfo current = wallpaper_.CurrentWallpaper();
  EXPECT_EQ(current.name, "Sea at dusk");
  EXPECT_EQ(current.type, WallpaperType::Image);
  EXPECT_TRUE(IsOwnWallpaper(current.path));
  EXPECT_EQ(current.path, dataFolder_ / "Own wallpapers" / "Sea at dusk" / "1" / "wallpaper.png");
  EXPECT_EQ(test::ReadFile(current.path), test::ReadFile(sea)) << "a copy";
  EXPECT_EQ(media_.shown.back(), current.path.string());

  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, clip).ok);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().type, WallpaperType::Video);
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "Sea at dusk", "clip"));

  // The same file again is the same wallpaper; another file of the same name is a second one.
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, sea).ok);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, current.path);
  fs::remove(sea);
  Picture("Sea at dusk.png", {255, 255, 0});
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, sea).ok);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path.parent_path().parent_path().filename(), "Sea at dusk (2)");
  for (const auto& entry : fs::directory_iterator(dataFolder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".own-wallpaper-")) << entry.path();
  }
}

TEST_F(OwnWallpapersTest, ALibraryFileIsShownAsItIsAndWhatCannotBeShownIsRefusedNamingWhy) {
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, packages_ / "moss" / "1.0" / "moss.png").ok);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  EXPECT_FALSE(fs::exists(dataFolder_ / "Own wallpapers")) << "no copy of a library file";

  test::WriteFile(files_ / "notes.txt", "not a picture");
  test::WriteFile(files_ / "fake.png", std::string(4096, '\x42'));
  struct Case {
    fs::path file;
    const char* error;
  };
  for (const Case& c : {Case{files_ / "notes.txt", "it is neither a picture nor a video this program can show"},
                        Case{files_ / "fake.png", "it is neither a picture nor a video this program can show"},
                        Case{files_ / "absent.png", "there is no such file"},
                        Case{files_, "it is a folder, not a file"}}) {
    const OpenResult result = OpenWallpaperFile(wallpaper_, c.file);
    EXPECT_FALSE(result.ok) << c.file;
    EXPECT_EQ(result.error, c.error) << c.file;
    EXPECT_EQ(OpenFailureMessage(result, c.file),
              "Couldn't show this file as a wallpaper: " + std::string(c.error) + ".\n\n" + c.file.string());
    EXPECT_EQ(CheckFileBeforeStart(c.file), c.error);
  }
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss") << "unchanged";
  EXPECT_FALSE(fs::exists(dataFolder_ / "Own wallpapers"));
  EXPECT_EQ(CheckFileBeforeStart(packages_ / "moss" / "1.0" / "moss.png"), std::nullopt);
}

TEST_F(OwnWallpapersTest, TheCopyOutlivesTheOriginalAndRemovingTakesOnlyThatPackage) {
  const fs::path sea = Picture("sea.png");
  const fs::path dunes = Picture("dunes.png", {0, 200, 200});
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, dunes).ok);
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, sea).ok);
  const fs::path copy = wallpaper_.CurrentWallpaper().path;
  fs::rename(sea, files_ / "moved.png");
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "dunes", "sea"));
  EXPECT_TRUE(fs::exists(copy));

  std::string error;
  EXPECT_FALSE(RemoveOwnWallpaper(packages_ / "moss" / "1.0" / "moss.png", error));
  EXPECT_EQ(error, "it is not one of your own wallpapers");
  EXPECT_FALSE(RemoveOwnWallpaper(dataFolder_ / "Own wallpapers", error));
  EXPECT_FALSE(RemoveOwnWallpaper(dataFolder_ / "Own wallpapers" / ".." / "settings.json", error));
  EXPECT_TRUE(RemoveOwnWallpaper(copy, error)) << error;
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "dunes"));
  EXPECT_TRUE(fs::exists(dataFolder_ / "Own wallpapers" / "dunes"));

  // An own wallpaper whose folder has a package's name does not take its place.
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, Picture("moss.png")).ok);
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "dunes", "moss"));
}

TEST_F(OwnWallpapersTest, TheTrayAddsFromTheDialogAndRemovesOnlyOwnWallpapers) {
  std::optional<fs::path> chosen = Picture("sea.png");
  std::vector<std::string> errors;
  TrayActions actions;
  actions.chooseFile = [&] { return chosen; };
  actions.showError = [&](const std::string& text) { errors.push_back(text); };
  const auto choose = [&](int command) {
    const TrayMenu menu = BuildTrayMenu(ReadTrayMenuState(wallpaper_, false));
    HandleTrayCommand(command, menu, wallpaper_, nullptr, actions);
    return BuildTrayMenu(ReadTrayMenuState(wallpaper_, false));
  };
  const auto labels = [](const MenuItem& item) {
    std::vector<std::string> result;
    for (const auto& child : item.children) result.push_back(child.label);
    return result;
  };

  TrayMenu menu = choose(tray_command::kAddFromFile);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");
  EXPECT_THAT(labels(menu.items[0]), ::testing::ElementsAre("Set as system wallpaper", "Remove this wallpaper"));
  EXPECT_EQ(menu.items[2].children.back().label, "Add a wallpaper from a file\u2026");

  chosen = files_ / "notes.txt";
  test::WriteFile(*chosen, "text");
  choose(tray_command::kAddFromFile);
  EXPECT_THAT(errors, ::testing::ElementsAre("Couldn't show this file as a wallpaper: it is neither a picture nor a "
                                             "video this program can show.\n\n" + chosen->string()));
  chosen.reset();
  choose(tray_command::kAddFromFile);  // cancelled
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");

  const fs::path copy = wallpaper_.CurrentWallpaper().path;
  menu = choose(tray_command::kRemoveOwn);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(wallpaper_.CurrentWallpaper().path.empty()) << "cleared first";
  EXPECT_EQ(menu.items[0].label, "Active wallpaper: Not set");

  // A package of the library offers no removal, and the command does nothing to it.
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, packages_ / "moss" / "1.0" / "moss.png").ok);
  menu = choose(tray_command::kRemoveOwn);
  EXPECT_THAT(labels(menu.items[0]), ::testing::ElementsAre("Set as system wallpaper"));
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  EXPECT_TRUE(fs::exists(packages_ / "moss" / "1.0" / "moss.png"));
}

TEST_F(OwnWallpapersTest, RequestsAreAnsweredWithTheResultAndTheActiveWallpaper) {
  int quits = 0;
  RemoteCommands requests(wallpaper_, [&] { ++quits; });
  const fs::path sea = Picture("sea.png");
  json result = requests.Handle("open_wallpaper", sea.string());
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["wallpaper"], wallpaper_.CurrentWallpaper().path.string());

  for (const json& value : {json(), json(42), json("relative/sea.png"), json("/tmp/a\nb.png"), json("")}) {
    result = requests.Handle("open_wallpaper", value);
    EXPECT_EQ(result["ok"], false) << value;
    EXPECT_TRUE(result["error"].is_string()) << value;
  }
  result = requests.Handle("open_wallpaper", (files_ / "absent.png").string());
  EXPECT_EQ(result["error"], (files_ / "absent.png").string() + ": there is no such file");

  // Menu order: Moss, then sea; wrapping both ways.
  EXPECT_EQ(requests.Handle("next_wallpaper", nullptr)["ok"], true);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  requests.Handle("next_wallpaper", nullptr);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");
  requests.Handle("previous_wallpaper", nullptr);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  requests.Handle("previous_wallpaper", nullptr);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");

  result = requests.Handle("clear_wallpaper", nullptr);
  EXPECT_EQ(result, json({{"ok", true}, {"wallpaper", ""}}));
  EXPECT_EQ(requests.Handle("quit", nullptr)["ok"], true);
  EXPECT_EQ(quits, 1);

  // A wallpaper that cannot be shown is a failure (the media code has told the user).
  media_.showable = false;
  result = requests.Handle("next_wallpaper", nullptr);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "Moss: it could not be shown");
}

}  // namespace
}  // namespace quor
