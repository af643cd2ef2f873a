/*
 * Checks how a user's own picture or video becomes a package beside those of the library, using
 * real files on disk and fakes for the background and the media. Test files are made under files_
 * and opened directly, from the tray, by remote request or through a queueing worker. The tests
 * then compare three things that must agree: the current wallpaper, the library after a new scan,
 * and the folders below dataFolder_. The worker tests add a handshake that holds the first job in
 * its answer, so that the order of later requests is fixed and not left to thread timing.
 */
#include "app/own_wallpapers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "app/remote_commands.h"
#include "app/tray_menu.h"
#include "fakes/fakes.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a library holding one package, "Moss", and a separate folder for the user's
// files. Because files_ lies outside both packages_ and dataFolder_, opening something from it has
// to make a copy.
class OwnWallpapersTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    files_ = root_.path() / "Pictures";
    fs::create_directories(files_);
    WritePackage("moss", test::MediaManifest("Moss", "image", "moss.png"));
    // WritePackage has to come first, since cv::imwrite creates no folders and returns false when
    // "moss/1.0" is absent.
    ASSERT_TRUE(cv::imwrite((packages_ / "moss" / "1.0" / "moss.png").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 90, 0))));
    wallpaper_.Initialize({.background = &background_, .media = &media_});
  }

  // Writes a solid picture 32 wide and 24 high. OpenCV orders colours blue, green, red, so the
  // default is red; a different colour gives a file with other bytes under the same name.
  fs::path Picture(const std::string& name, cv::Scalar colour = {0, 0, 255}) {
    const fs::path file = files_ / name;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so need a void
    // function.
    EXPECT_TRUE(cv::imwrite(file.string(), cv::Mat(24, 32, CV_8UC3, colour)));
    return file;
  }
  // Writes a real clip of five blue frames at 30 per second. The writer is local, so its
  // destructor finishes the file before the caller gets to open it.
  fs::path Clip(const std::string& name) {
    const fs::path file = files_ / name;
    cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 30,
                           cv::Size(32, 24), true);
    EXPECT_TRUE(writer.isOpened()) << "no XVID writer in this OpenCV";
    // cv::Mat takes rows before columns and cv::Size takes width before height; 24 x 32 here and
    // 32 x 24 above are the same frame size, which the writer requires.
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar(255, 0, 0)));
    return file;
  }
  // Scans again before reading, so the names reflect what is on disk now. The tests compare them
  // with ElementsAre, which checks their order too.
  std::vector<std::string> LibraryNames() {
    wallpaper_.ScanPackages();
    std::vector<std::string> names;
    for (const auto& record : wallpaper_.Library()) names.push_back(record.name);
    return names;
  }

  fs::path files_;
  // The fakes are declared before wallpaper_, which is given pointers to them, so they are
  // destroyed after it.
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
  // An own wallpaper has the layout of a package: a folder named after the file, a version folder
  // "1", and the media renamed to "wallpaper" with its extension kept.
  EXPECT_EQ(current.path, dataFolder_ / "Own wallpapers" / "Sea at dusk" / "1" / "wallpaper.png");
  EXPECT_EQ(test::ReadFile(current.path), test::ReadFile(sea)) << "a copy";
  EXPECT_EQ(media_.shown.back(), current.path.string());

  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, clip).ok);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().type, WallpaperType::Video);
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "Sea at dusk", "clip"));

  // The same file again is the same wallpaper; another file of the same name is a second one.
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, sea).ok);
  // An equal path shows that the second opening found the existing package and did not install
  // another one.
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, current.path);
  // The new file takes the same path but holds another colour, so recognising a known file by its
  // name alone would wrongly show the old copy.
  fs::remove(sea);
  Picture("Sea at dusk.png", {255, 255, 0});
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, sea).ok);
  // Two steps up from the media file: the first parent is the version folder "1", the second the
  // package folder, which got the suffix.
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path.parent_path().parent_path().filename(), "Sea at dusk (2)");
  // Names with this prefix belong to copies still being made; none may be left once the openings
  // have returned.
  for (const auto& entry : fs::directory_iterator(dataFolder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".own-wallpaper-")) << entry.path();
  }
}

TEST_F(OwnWallpapersTest, ALibraryFileIsShownAsItIsAndWhatCannotBeShownIsRefusedNamingWhy) {
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, packages_ / "moss" / "1.0" / "moss.png").ok);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  EXPECT_FALSE(fs::exists(dataFolder_ / "Own wallpapers")) << "no copy of a library file";

  test::WriteFile(files_ / "notes.txt", "not a picture");
  // Has a picture's extension but 4096 equal bytes as content, so the extension alone must not be
  // enough to accept it.
  test::WriteFile(files_ / "fake.png", std::string(4096, '\x42'));
  struct Case {
    fs::path file;
    const char* error;
  };
  // Each case must give its own reason in three places: the result of opening, the message shown
  // to the user, and the check made before the start.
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
  // No value means there is nothing to object to; the file is one that can be shown.
  EXPECT_EQ(CheckFileBeforeStart(packages_ / "moss" / "1.0" / "moss.png"), std::nullopt);
}

TEST_F(OwnWallpapersTest, TheCopyOutlivesTheOriginalAndRemovingTakesOnlyThatPackage) {
  const fs::path sea = Picture("sea.png");
  const fs::path dunes = Picture("dunes.png", {0, 200, 200});
  // sea is opened last, so it is the current wallpaper whose path is taken as the copy, while
  // dunes stays as the neighbour that removal must not touch.
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, dunes).ok);
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, sea).ok);
  const fs::path copy = wallpaper_.CurrentWallpaper().path;
  fs::rename(sea, files_ / "moved.png");
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "dunes", "sea"));
  EXPECT_TRUE(fs::exists(copy));

  std::string error;
  EXPECT_FALSE(RemoveOwnWallpaper(packages_ / "moss" / "1.0" / "moss.png", error));
  EXPECT_EQ(error, "it is not one of your own wallpapers");
  // The folder that holds all own wallpapers is not itself one; accepting it would take dunes
  // along with the rest.
  EXPECT_FALSE(RemoveOwnWallpaper(dataFolder_ / "Own wallpapers", error));
  // This path begins with the right folder but leaves it again through "..", so comparing only the
  // beginning of the path would let it through.
  EXPECT_FALSE(RemoveOwnWallpaper(dataFolder_ / "Own wallpapers" / ".." / "settings.json", error));
  // Removal is given the media file, yet takes the whole package: sea disappears from the next
  // scan while the folder of dunes remains.
  EXPECT_TRUE(RemoveOwnWallpaper(copy, error)) << error;
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "dunes"));
  EXPECT_TRUE(fs::exists(dataFolder_ / "Own wallpapers" / "dunes"));

  // An own wallpaper whose folder has a package's name does not take its place.
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, Picture("moss.png")).ok);
  EXPECT_THAT(LibraryNames(), ::testing::ElementsAre("Moss", "dunes", "moss"));
}

TEST_F(OwnWallpapersTest, TheTrayAddsFromTheDialogAndRemovesOnlyOwnWallpapers) {
  // Captured by reference in chooseFile, so assigning to it later sets what the next dialog
  // returns; no value stands for a cancelled dialog.
  std::optional<fs::path> chosen = Picture("sea.png");
  std::vector<std::string> errors;
  TrayActions actions;
  actions.chooseFile = [&] { return chosen; };
  actions.showError = [&](const std::string& text) { errors.push_back(text); };
  // Handles a command against a menu built from the state just before it, as when a user picks
  // from an open menu, and returns a menu built afresh so that the effect can be seen.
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
  // The first item stands for the active wallpaper and its children are what can be done with it;
  // the removal entry is there because sea is an own wallpaper.
  EXPECT_THAT(labels(menu.items[0]), ::testing::ElementsAre("Set as system wallpaper", "Remove this wallpaper"));
  EXPECT_EQ(menu.items[2].children.back().label, "Add a wallpaper from a file\u2026");

  chosen = files_ / "notes.txt";
  test::WriteFile(*chosen, "text");
  choose(tray_command::kAddFromFile);
  EXPECT_THAT(errors, ::testing::ElementsAre("Couldn't show this file as a wallpaper: it is neither a picture nor a "
                                             "video this program can show.\n\n" + chosen->string()));
  chosen.reset();
  choose(tray_command::kAddFromFile);  // cancelled
  // Cancelling is not an error: the count stays at the one message from notes.txt, and sea goes on
  // showing.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");

  // Taken before the removal, because afterwards the current wallpaper has an empty path.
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

  // Null, a number, a relative path, a path with a line break and an empty string: each must be
  // answered with ok false and an error text.
  for (const json& value : {json(), json(42), json("relative/sea.png"), json("/tmp/a\nb.png"), json("")}) {
    result = requests.Handle("open_wallpaper", value);
    EXPECT_EQ(result["ok"], false) << value;
    EXPECT_TRUE(result["error"].is_string()) << value;
  }
  result = requests.Handle("open_wallpaper", (files_ / "absent.png").string());
  EXPECT_EQ(result["error"], (files_ / "absent.png").string() + ": there is no such file");

  // Menu order: Moss, then sea; wrapping both ways.
  EXPECT_EQ(requests.Handle("next_wallpaper", nullptr)["ok"], true);
  // With two entries each step is also a wrap or its reverse: next goes from sea round to Moss and
  // on to sea, then previous goes back to Moss and round to sea.
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  requests.Handle("next_wallpaper", nullptr);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");
  requests.Handle("previous_wallpaper", nullptr);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");
  requests.Handle("previous_wallpaper", nullptr);
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");

  result = requests.Handle("clear_wallpaper", nullptr);
  // Comparing the whole object also proves that the answer has no further fields; with nothing
  // active the path is empty.
  EXPECT_EQ(result, json({{"ok", true}, {"wallpaper", ""}}));
  EXPECT_EQ(requests.Handle("quit", nullptr)["ok"], true);
  EXPECT_EQ(quits, 1);

  // A wallpaper that cannot be shown is a failure (the media code has told the user).
  media_.showable = false;
  // Nothing has been active since clear_wallpaper, so the search begins at the first entry, and
  // the error names Moss.
  result = requests.Handle("next_wallpaper", nullptr);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "Moss: it could not be shown");
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// A good, B broken (the file cannot be read), C good: going on from A shows C, and back
// from C shows A; the broken one is passed over, never stopped at, and nothing goes black.
TEST_F(OwnWallpapersTest, NextAndPreviousPassOverWhatCannotBeShown) {
  // With Moss from SetUp the library now holds four packages. Whether one can be shown is decided
  // by the fake through its broken list, not by these files.
  for (const char* name : {"A", "B", "C"}) {
    WritePackage(name, test::MediaManifest(name, "image", "p.png"));
    test::WriteFile(packages_ / name / "1.0" / "p.png", "");
  }
  wallpaper_.ScanPackages();
  // Looks a package up by name and returns a copy of its record, or an empty record when there is
  // none.
  const auto record = [&](const std::string& name) {
    for (const auto& info : wallpaper_.Library()) {
      if (info.name == name) return info;
    }
    return WallpaperInfo{};
  };
  media_.broken = {record("B").path.string()};
  wallpaper_.SetWallpaper(record("A"));
  RemoteCommands requests(wallpaper_, nullptr);

  json result = requests.Handle("next_wallpaper", nullptr);
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "C");
  // The stored setting must follow to C, the one that shows, and not keep B, which was only tried.
  EXPECT_EQ(GetRunningWallpaperSetting(), record("C").path.string());
  result = requests.Handle("previous_wallpaper", nullptr);
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "A");

  // Nothing else can be shown: one round, then the failure names the first tried, and the
  // wallpaper that showed still shows.
  media_.broken = {record("B").path.string(), record("C").path.string(), record("Moss").path.string()};
  // Cleared so that the count below covers this one request; shown also lists attempts that
  // failed, which is how B can be counted.
  media_.shown.clear();
  result = requests.Handle("next_wallpaper", nullptr);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "B: it could not be shown");
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "A");
  EXPECT_EQ(std::count(media_.shown.begin(), media_.shown.end(), record("B").path.string()), 1) << "tried once";
}

TEST_F(OwnWallpapersTest, ACopyIsCancelledBetweenChunksAndLargeFilesAreRefused) {
  const fs::path big = files_ / "big.png";
  test::WriteFile(big, std::string(3 << 20, 'x'));
  int chunks = 0;
  AddControl control;
  // Answers true, true, false: the third question stops the copy, so chunks ends at exactly 3.
  control.keepGoing = [&] { return ++chunks < 3; };
  const OwnWallpaperResult added = AddOwnWallpaper(big, WallpaperType::Image, control);
  EXPECT_FALSE(added.file);
  EXPECT_EQ(added.error, "the copy was cancelled");
  EXPECT_EQ(chunks, 3) << "asked before each chunk, not after the whole file";
  // Searches all levels, since a partial copy would sit inside its own folder; neither that folder
  // nor a finished file may remain.
  for (const auto& entry : fs::recursive_directory_iterator(dataFolder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".own-wallpaper-")) << entry.path();
    EXPECT_NE(entry.path().filename(), "wallpaper.png") << entry.path();
  }

  // The bound is checked before anything is written.
  const fs::path target = files_ / "copy";
  // The file has 3145728 bytes: over the limit of 1048576 it is refused, while under 4194304
  // further down it is copied.
  EXPECT_EQ(platform::CopyRegularFile(big, target, 1 << 20, nullptr).outcome, platform::CopyOutcome::TooBig);
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(platform::CopyRegularFile(big, target, 4 << 20, nullptr).outcome, platform::CopyOutcome::Copied);
  EXPECT_EQ(test::ReadFile(target), test::ReadFile(big));

  // Over 4 GiB (sparse here, so it costs no disk): refused, saying why.
  const fs::path huge = files_ / "huge.avi";
  // Starts from a real clip so that the file is still recognised as a video; growing it to one
  // byte over the limit leaves its size as the reason for refusal.
  fs::copy_file(Clip("clip.avi"), huge);
  fs::resize_file(huge, kMaxOwnWallpaperBytes + 1);
  const OpenResult opened = OpenWallpaperFile(wallpaper_, huge);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, "couldn't add it to your own wallpapers: it is larger than 4 GiB, the most this program copies");
}

TEST_F(OwnWallpapersTest, CopiesAKillLeftBehindAreRemovedAtStart) {
  // Imitates a copy that was broken off: the prefix of unfinished copies, with a version folder
  // and part of a video inside.
  const fs::path left = dataFolder_ / ".own-wallpaper-0123456789ab";
  fs::create_directories(left / "1");
  test::WriteFile(left / "1" / "wallpaper.mp4", std::string(1024, 'v'));
  ASSERT_TRUE(OpenWallpaperFile(wallpaper_, Picture("sea.png")).ok);
  RemoveInterruptedOwnWallpapers();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(wallpaper_.CurrentWallpaper().path)) << "finished ones stay";
}

// The worker's first job is held in its answer, so what comes after waits in its queue.
class OwnWallpaperWorkerTest : public OwnWallpapersTest {
 protected:
  // Returns once the worker's thread is inside the answer of a first job, where it stays until
  // Release. That job opens a library file, so it leaves no copy behind. The flags are reset each
  // time, so one test can hold the worker twice.
  void HoldTheWorker(OwnWallpaperWorker& worker) {
    {
      // The inner scope gives the lock back before the job is queued, because its answer takes the
      // same mutex.
      std::lock_guard lock(mutex_);
      held_ = released_ = false;
    }
    ASSERT_TRUE(worker.Open(packages_ / "moss" / "1.0" / "moss.png", [this](const OpenResult&) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // Waiting releases mutex_, which lets Release set the flag. The limit of 30 seconds keeps a
      // failed test from hanging the worker for good.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    }));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; }));
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The answer of a job, once it came.
  struct Answer {
    std::mutex mutex;
    std::condition_variable came;
    std::optional<OpenResult> result;
    // The returned function keeps a pointer to this Answer, so the object must stay alive until
    // the job has answered; the tests wait for that before they end.
    OwnWallpaperWorker::Done Receiver() {
      return [this](const OpenResult& got) {
        std::lock_guard lock(mutex);
        result = got;
        came.notify_all();
      };
    }
    // Gives no value if nothing came within 30 seconds, so callers assert on the result before
    // looking into it.
    std::optional<OpenResult> Wait() {
      std::unique_lock lock(mutex);
      came.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); });
      return result;
    }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(OwnWallpaperWorkerTest, AWallpaperChosenWhileAFileWaitsWinsOverIt) {
  std::vector<std::string> notices;
  OwnWallpaperWorker worker(wallpaper_, [&](const std::string& text) { notices.push_back(text); });
  HoldTheWorker(worker);
  Answer sea;
  ASSERT_TRUE(worker.Open(Picture("sea.png"), sea.Receiver()));
  wallpaper_.ScanPackages();
  // Made on the test's thread while sea is still queued, which makes it the newer choice although
  // the worker finishes sea later.
  wallpaper_.SetWallpaper(wallpaper_.Library().at(0));  // the tray's choice, after the request
  Release();

  const auto result = sea.Wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  // quiet is set apart from ok: the request did not succeed, but it was overtaken by the user's
  // own choice.
  EXPECT_TRUE(result->quiet);
  EXPECT_EQ(result->error, "another wallpaper was chosen meanwhile");
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "Moss");

  // Of two requests, the later wins.
  HoldTheWorker(worker);
  Answer first;
  Answer second;
  ASSERT_TRUE(worker.Open(Picture("dunes.png", {0, 200, 200}), first.Receiver()));
  ASSERT_TRUE(worker.Open(Picture("sea.png"), second.Receiver()));
  Release();
  // The later request is awaited first; its result may then be read directly, as its only answer
  // has been given.
  ASSERT_TRUE(second.Wait());
  EXPECT_TRUE(second.result->ok) << second.result->error;
  EXPECT_EQ(wallpaper_.CurrentWallpaper().name, "sea");
  ASSERT_TRUE(first.Wait());
  EXPECT_FALSE(first.result->ok);
  EXPECT_TRUE(notices.empty()) << "small files are not announced";
}

TEST_F(OwnWallpaperWorkerTest, StopCancelsWhatWaitsAndRefusesMore) {
  OwnWallpaperWorker worker(wallpaper_, nullptr);
  HoldTheWorker(worker);
  Answer sea;
  ASSERT_TRUE(worker.Open(Picture("sea.png"), sea.Receiver()));
  // Stop gets a thread of its own: if it waits for the held job, calling it here would never let
  // the test reach Release.
  std::jthread stopping([&] { worker.Stop(); });
  // A refused Open is the sign that Stop has taken effect, so this polls until then. Releasing
  // earlier could let sea be installed before the stop.
  ASSERT_TRUE(test::Eventually([&] { return !worker.Open(files_ / "late.png", [](const OpenResult&) {}); }))
      << "refused once stopping";
  Release();
  stopping.join();

  const auto result = sea.Wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_TRUE(result->quiet);
  EXPECT_EQ(result->error, "the program is ending");
  EXPECT_FALSE(fs::exists(dataFolder_ / "Own wallpapers" / "sea")) << "not installed after the end";
}

}  // namespace
}  // namespace quor
