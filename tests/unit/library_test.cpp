/*
 * Checks how wallpapers on disk become records, using package folders written by the fixture.
 * ReadManifest turns one manifest into the record of its dark or light variant, and ReadDataFile
 * does the same for a bare data file. ScanPackages goes through the packages folder, fills the
 * sorted Library() and the Index() by package, and reuses results of earlier scans, so several
 * tests scan repeatedly with one object. ListDevelopmentBuilds finds builds in an IDE's temporary
 * folder and pairs them with the runner of the newest runtime, as ordered by ParseRuntimeVersion.
 */
#include "wallpaper/library.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>

#include "common/debug_log.h"
#include "common/text.h"
#include "support/library_fixture.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LiveManifest;
using test::MediaManifest;
using ::testing::ElementsAre;

using namespace std::chrono_literals;

// Light records get a suffix, so comparing names also checks which variants are listed and in what
// order.
std::vector<std::string> Names(const std::vector<WallpaperInfo>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name + (record.light ? " (light)" : ""));
  return names;
}

class ManifestTest : public test::LibraryFixture {
 protected:
  // Writes the manifest into the same package on each call and then reads it back. It also sets
  // folder_, from which tests build the paths they expect, so folder_ is empty until the first
  // call.
  std::optional<WallpaperInfo> Read(const json& manifest, bool light = false) {
    const auto path = WritePackage("pkg", manifest);
    folder_ = path.parent_path();
    return ReadManifest(path, light, current_);
  }
  fs::path folder_;
  // The applied wallpaper's path handed to ReadManifest; left empty, it matches no record.
  fs::path current_;
};

TEST_F(ManifestTest, LiveLayerGivesTheDataFileAndThisPlatformsRunner) {
  const auto info = Read(LiveManifest("Aurora", "game/data.unx"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Aurora");
  EXPECT_EQ(info->id, "live-Aurora");
  EXPECT_EQ(info->version, "1.4.0");
  EXPECT_EQ(info->type, WallpaperType::Live);
  EXPECT_FALSE(info->light);
  EXPECT_EQ(info->path, folder_ / "game" / "data.unx");
  EXPECT_EQ(info->runnerVersion, "2.3.1");
  // The address is the one for Linux, picked from the entries by platform.
  EXPECT_EQ(info->runnerDownloadUrl, "https://cdn.example.com/linux/lw-runner");
  // A manifest tells the runner's version and where to download it, not where a copy lies on this
  // disk.
  EXPECT_TRUE(info->runnerPath.empty());
  EXPECT_FALSE(info->current);
}

TEST_F(ManifestTest, MediaLayersAndLightVariant) {
  const json manifest = MediaManifest("Dunes", "video", "dunes.mp4", "dunes-light.mp4");
  const auto dark = Read(manifest);
  // folder_ is known only after the first Read, so the applied path is set between the two. It
  // names the light file, and just the light record may be marked current.
  current_ = folder_ / "dunes-light.mp4";
  const auto light = Read(manifest, true);
  ASSERT_TRUE(dark && light);
  EXPECT_EQ(dark->type, WallpaperType::Video);
  EXPECT_EQ(dark->path, folder_ / "dunes.mp4");
  EXPECT_FALSE(dark->current);
  EXPECT_TRUE(light->light);
  EXPECT_TRUE(light->current);
  EXPECT_EQ(light->path, folder_ / "dunes-light.mp4");

  const auto image = Read(MediaManifest("Moss", "image", ""));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->type, WallpaperType::Image);
  EXPECT_EQ(image->path, folder_) << "an empty path names the folder itself";
}

TEST_F(ManifestTest, OlderLayoutIsReadWhenTheTypeIsNotKnown) {
  // Here "wallpaper" is an object with a dark and a light member, not a list of layers. No type is
  // given, so it follows from the file name: falls.webm is a video, falls.png an image.
  const json older = {{"name", "Old Falls"},
                      {"version", "0.9"},
                      {"mod", {{"payload", {{"wallpaper",
                                             {{"dark", {{"image", "falls.webm"}, {"first_frame", "f.png"}}},
                                              {"light", {{"image", "falls.png"}}}}}}}}}};
  const auto dark = Read(older);
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->type, WallpaperType::Video);
  EXPECT_EQ(dark->name, "Old Falls");
  EXPECT_EQ(dark->id, "");
  EXPECT_EQ(dark->version, "0.9");
  EXPECT_EQ(dark->path, folder_ / "falls.webm");
  const auto light = Read(older, true);
  ASSERT_TRUE(light);
  EXPECT_EQ(light->type, WallpaperType::Image);

  // A type the current layout does not know sends the reader to the older layout too.
  json capital = LiveManifest("X", "x.unx");
  capital["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]["type"] = "Live";
  EXPECT_FALSE(Read(capital)) << "no older-layout object, so no record";
}

struct BadManifest {
  const char* name;
  // Edits a valid manifest in place, so each case differs from an accepted one by a single change.
  std::function<void(json&)> change;
};

// Lets GoogleTest name the case in its messages; the function member has no readable form.
void PrintTo(const BadManifest& value, std::ostream* out) { *out << value.name; }

class BadManifestTest : public ManifestTest, public ::testing::WithParamInterface<BadManifest> {};

TEST_P(BadManifestTest, GivesNoRecord) {
  // LiveLayerGivesTheDataFileAndThisPlatformsRunner shows that this manifest is accepted
  // unchanged, so a refusal here comes from the edit.
  json manifest = LiveManifest("Aurora", "game/data.unx");
  GetParam().change(manifest);
  EXPECT_FALSE(Read(manifest));
}

// Returns a reference into the manifest passed in, so writing through it changes that document. It
// reaches the first layer of the dark variant.
json& Layer(json& manifest) { return manifest["mod"]["payload"]["wallpaper"][0]["dark"]["groups"][0]["layers"][0]; }

// The cases cover missing members, wrong types and paths that leave the package.
// "game/../../other/x.unx" goes down one folder and up two, ending outside although it does not
// start with "..".
INSTANTIATE_TEST_SUITE_P(
    Manifests, BadManifestTest,
    ::testing::Values(
        BadManifest{"NoRunner", [](json& m) { Layer(m).erase("runner"); }},
        BadManifest{"NoDownloadUrl", [](json& m) { Layer(m)["runner"].erase("download_url"); }},
        BadManifest{"NameNotText", [](json& m) { m["mod"]["payload"]["wallpaper"][0]["name"] = 5; }},
        BadManifest{"VersionNotText", [](json& m) { m["version"] = 1.4; }},
        BadManifest{"UnxNotText", [](json& m) { Layer(m)["unx"] = json::array(); }},
        BadManifest{"EscapesThePackage", [](json& m) { Layer(m)["unx"] = "../../../../.ssh/id_rsa"; }},
        BadManifest{"EscapesAfterADescent", [](json& m) { Layer(m)["unx"] = "game/../../other/x.unx"; }},
        BadManifest{"Absolute", [](json& m) { Layer(m)["unx"] = "/etc/passwd"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent and wrong are treated differently. A missing version reads as empty text, while a number
// in its place gives no record. In the same way, a download_url without an entry for Linux gives
// an empty address, while a runner without any download_url is refused.
TEST_F(ManifestTest, MissingMembersReadAsEmptyAndUnreadableFilesGiveNothing) {
  json manifest = LiveManifest("Aurora", "game/./data.unx");
  Layer(manifest)["runner"]["download_url"] = {{"win", "https://cdn.example.com/w.exe"}};
  Layer(manifest)["runner"].erase("version");
  manifest.erase("version");
  const auto info = Read(manifest);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->runnerDownloadUrl, "") << "no build for this platform";
  EXPECT_EQ(info->runnerVersion, "");
  EXPECT_EQ(info->version, "");

  // Text that breaks off and a file that does not exist both give no record, not an exception.
  test::WriteFile(folder_ / "manifest.json", "{\"mod\": ");
  EXPECT_FALSE(ReadManifest(folder_ / "manifest.json", false, {}));
  EXPECT_FALSE(ReadManifest(folder_ / "absent.json", false, {}));
}

TEST_F(ManifestTest, FilesMustStayInsideThePackageThroughLinksToo) {
  const fs::path manifest = WritePackage("pkg", MediaManifest("M", "image", "x.png"));
  const fs::path folder = manifest.parent_path();
  test::WriteFile(root_.path() / "secret", "not an image");
  fs::create_directories(root_.path() / "elsewhere");
  fs::create_directories(folder / "art");
  test::WriteFile(folder / "art" / "real.png", "png");
  fs::create_symlink(root_.path() / "secret", folder / "shadow.png");
  // A relative target counts from the folder that holds the link, so the link has to be followed
  // to learn that it leaves the package.
  fs::create_symlink("../../../../secret", folder / "relative.png");
  fs::create_directory_symlink(root_.path() / "elsewhere", folder / "sub");
  fs::create_symlink(root_.path() / "not-yet", folder / "dangling.png");
  fs::create_symlink("art/real.png", folder / "inner.png");

  struct Case {
    // A std::string, because one resource contains a NUL: 5 + 1 + 7 = 13 bytes. A plain C string
    // would end at "p.png" and lose the part being tested.
    std::string resource;
    bool accepted;
  };
  // Shortening paths as text is not enough. "sub/../art/real.png" would become "art/real.png", but
  // sub links to another folder, so on disk ".." leads to that folder's parent. "art/../inner.png"
  // is accepted because art is a real folder and inner.png links to a file inside the package.
  const Case cases[] = {
      {"shadow.png", false},
      {"relative.png", false},
      {"sub/x.png", false},
      {"dangling.png", false},          // its target could be made later
      {"sub/../art/real.png", false},   // ".." after a link climbs from where the link leads
      {std::string("p.png\0../../x", 13), false},  // checked as "x", opened as "p.png"
      {"p\n.png", false},
      {"p\x7F.png", false},
      {"inner.png", true},
      {"art/real.png", true},
      {"art/../inner.png", true},
      {"not/there/yet.png", true},      // nothing on disk to follow
  };
  for (const auto& c : cases) {
    test::WriteFile(manifest, MediaManifest("M", "image", c.resource).dump());
    const auto info = ReadManifest(manifest, false, {});
    EXPECT_EQ(info.has_value(), c.accepted) << c.resource;
    if (info) {
      // The record keeps the path as the manifest wrote it, below the package folder, and not the
      // target of a link such as inner.png.
      EXPECT_EQ(info->path, folder / PathFromUtf8(c.resource));
    }
  }
  // The live data file is checked the same way: the runner would be handed the link.
  test::WriteFile(manifest, LiveManifest("L", "shadow.png").dump());
  EXPECT_FALSE(ReadManifest(manifest, false, {}));
}

TEST(DataFileTest, OnlyTheWinExtension) {
  // The same path is given as the file and as the applied wallpaper, so the record is current. Its
  // name is the file name without the extension.
  const auto info = ReadDataFile("/opt/quor/Night Sky.win", "/opt/quor/Night Sky.win");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Night Sky");
  EXPECT_EQ(info->type, WallpaperType::Live);
  EXPECT_TRUE(info->current);
  EXPECT_TRUE(info->id.empty());
  // The extension is compared with its case and must be the last one. "win" without a dot is a
  // whole file name and has no extension.
  for (const char* other : {"/opt/quor/a.WIN", "/opt/quor/a.unx", "/opt/quor/win", "/opt/quor/a.win.bak"}) {
    EXPECT_FALSE(ReadDataFile(other, {})) << other;
  }
}

class ScanTest : public test::LibraryFixture {};

TEST_F(ScanTest, ListsEveryVariantSortedAndFindsTheOtherOne) {
  WritePackage("b-pkg", LiveManifest("Aurora", "a.unx", "a-light.unx"));
  // Both variants of Moss name the same picture, so they are listed once and Moss has no other
  // variant to find.
  WritePackage("a-pkg", MediaManifest("Moss", "image", "moss.png", "moss.png"));
  WritePackage("c-pkg", MediaManifest("aardvark", "video", "v.mp4"));
  test::WriteFile(packages_ / "c-pkg" / "not-a-package.txt", "x");
  // Valid JSON of the wrong shape: "mod" is a number where an object is needed.
  WritePackage("d-broken", json{{"mod", 1}});
  fs::create_directories(packages_ / "e-empty");

  WallpaperLibrary library;
  library.ScanPackages({});
  // Byte order of the UTF-16 units: capitals first.
  EXPECT_THAT(Names(library.Library()), ElementsAre("Aurora", "Aurora (light)", "Moss", "aardvark"));
  EXPECT_EQ(library.Index().size(), 3u) << "the broken package has no entry";
  EXPECT_EQ(library.Index().at("a-pkg").size(), 1u) << "both variants name one file";

  // Entry 0 is the dark Aurora, so the other variant has to be the light one. Entry 2 is Moss,
  // which has none.
  const auto other = library.FindOtherVariant(library.Library()[0]);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->light);
  EXPECT_FALSE(library.FindOtherVariant(library.Library()[2]));
}

// In UTF-16, U+1F600 is stored as D83D DE00. D83D is less than FF21, so the emoji comes first,
// although its code point is the larger one. Zeta (005A) and É (00C9) come before both.
TEST_F(ScanTest, NamesSortInUtf16Order) {
  // U+FF21 sorts after the surrogates of U+1F600 in UTF-16, before it by code point.
  WritePackage("1", MediaManifest("\xEF\xBC\xA1", "image", "a.png"));
  WritePackage("2", MediaManifest("\xF0\x9F\x98\x80", "image", "b.png"));
  WritePackage("3", MediaManifest("\xC3\x89mile", "image", "c.png"));
  WritePackage("4", MediaManifest("Zeta", "image", "d.png"));
  WallpaperLibrary library;
  library.ScanPackages({});
  EXPECT_THAT(Names(library.Library()),
              ElementsAre("Zeta", "\xC3\x89mile", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"));
}

TEST_F(ScanTest, RescansOnlyWhatChanged) {
  const auto aurora = WritePackage("aurora", LiveManifest("Aurora", "a.unx"));
  const auto moss = WritePackage("moss", MediaManifest("Moss", "image", "moss.png"));
  // The old times make sure that a later rewrite changes the modification time; two writes in
  // quick succession could carry the same one.
  SetAge(aurora, std::chrono::hours(2));
  SetAge(moss, std::chrono::hours(2));

  WallpaperLibrary library;
  library.ScanPackages({});
  // The counter runs on across scans, so later checks compare it with this value.
  const std::size_t first = library.ManifestsRead();
  EXPECT_EQ(first, 4u) << "two variants tried per package";

  library.ScanPackages({});
  EXPECT_EQ(library.ManifestsRead(), first) << "nothing touched, nothing parsed";

  // A touched manifest is re-read, alone.
  test::WriteFile(moss, MediaManifest("Moss Green", "image", "moss.png").dump());
  library.ScanPackages({});
  // Two more reads are the dark and light tries for moss; aurora was not read again.
  EXPECT_EQ(library.ManifestsRead(), first + 2);
  EXPECT_THAT(Names(library.Library()), ElementsAre("Aurora", "Moss Green"));

  // Put back with an older time (restored from an archive): still noticed.
  test::WriteFile(moss, MediaManifest("Moss", "image", "moss.png").dump());
  // Five hours is older than any time seen for this file so far. A check for newer files would
  // miss it, so a time that merely differs must count as a change.
  SetAge(moss, std::chrono::hours(5));
  library.ScanPackages({});
  EXPECT_THAT(Names(library.Library()), ElementsAre("Aurora", "Moss"));

  // A new version folder wins even though its manifest is old.
  const auto updated = WritePackage("aurora", LiveManifest("Aurora 2", "a.unx"), "2.0");
  // At nine hours this manifest is older than the two-hour-old one in the first version folder, so
  // comparing manifest times would keep the wrong version.
  SetAge(updated, std::chrono::hours(9));
  library.ScanPackages({});
  EXPECT_THAT(Names(library.Library()), ElementsAre("Aurora 2", "Moss"));
  EXPECT_EQ(library.Library()[0].path, updated.parent_path() / "a.unx");

  // A package that is gone leaves the list; its earlier result must not be reused.
  fs::remove_all(packages_ / "moss");
  library.ScanPackages({});
  EXPECT_THAT(Names(library.Library()), ElementsAre("Aurora 2"));
}

TEST_F(ScanTest, CurrentFlagsFollowTheAppliedWallpaper) {
  const auto path = WritePackage("moss", MediaManifest("Moss", "image", "moss.png"));
  WallpaperLibrary library;
  library.ScanPackages(path.parent_path() / "moss.png");
  EXPECT_TRUE(library.Library().at(0).current);
  // The manifest has not changed between the scans, but the applied path has. The flag must
  // therefore be worked out on each scan and not kept with the reused record.
  library.ScanPackages("/elsewhere.png");
  EXPECT_FALSE(library.Library().at(0).current);
}

TEST_F(ScanTest, PackagesFolderSettingAndMissingFolder) {
  WritePackage("moss", MediaManifest("Moss", "image", "moss.png"));
  WallpaperLibrary library;
  library.ScanPackages({});
  EXPECT_EQ(library.Library().size(), 1u);

  const fs::path other = root_.path() / "my wallpapers";
  fs::create_directories(other / "p" / "v1");
  test::WriteFile(other / "p" / "v1" / "manifest.json", LiveManifest("Mine", "m.unx").dump());
  // The same library object picks up the new folder on its next scan, and what it held from the
  // old folder disappears.
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["wallpaperPath"] = other.string(); }));
  library.ScanPackages({});
  EXPECT_THAT(Names(library.Library()), ElementsAre("Mine"));

  // A packages folder that does not exist empties both the list and the index. This differs from a
  // package that is there but cannot be read, which keeps its earlier records.
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["wallpaperPath"] = (root_.path() / "gone").string(); }));
  library.ScanPackages({});
  EXPECT_TRUE(library.Library().empty());
  EXPECT_TRUE(library.Index().empty());
}

// While it lives, the calling thread cannot bypass file permissions, even as root (test
// machines often run as root): the only way to see a folder that cannot be listed.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    ::syscall(SYS_capget, &header_, saved_);
    // This version of the interface passes the capabilities as two 32-bit halves. Both flags
    // cleared below have numbers under 32, so just the first half changes.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Only the effective set is reduced. The permitted set keeps the flags, which is what allows
    // the destructor to switch them on again.
    reduced[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutPermissionOverride() { ::syscall(SYS_capset, &header_, saved_); }
  // A copy would restore the saved state a second time, possibly while the other object should
  // still be restricting the thread.
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  // Process id 0 means the calling thread, so the object must be destroyed on the thread that made
  // it.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// Scans on another thread so that a scan stuck on a FIFO fails the test instead of hanging
// it: after the deadline a writer opens the FIFO, which lets the stuck reader go on.
void ScanWithDeadline(WallpaperLibrary& library, const std::vector<fs::path>& fifos = {}) {
  // std::launch::async forces a thread of its own. A deferred task would not start before wait(),
  // and wait_for would not report it as ready.
  auto scan = std::async(std::launch::async, [&] { library.ScanPackages({}); });
  if (scan.wait_for(10s) == std::future_status::ready) return;
  for (const auto& fifo : fifos) {
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once, so this rescue cannot get
    // stuck itself. Closing the descriptor gives a waiting reader its end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // The scan uses the caller's library by reference, so it must end before this function returns.
  scan.wait();
  ADD_FAILURE() << "the scan waited on a FIFO";
}

TEST_F(ScanTest, ABadPackageIsSkippedNeverTheLibrary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& version)> spoil;  // turns a package's version folder bad
  };
  // A link to itself fails when it is opened, whereas opening a FIFO for reading can wait for a
  // writer without end. That is why these scans run with a deadline.
  const Case cases[] = {
      {"manifest is a link to itself", [](const fs::path& v) { fs::create_symlink(v / "manifest.json", v / "manifest.json"); }},
      {"manifest is a FIFO", [](const fs::path& v) { ASSERT_EQ(::mkfifo((v / "manifest.json").c_str(), 0600), 0); }},
      {"manifest beyond 1 MiB",
       [](const fs::path& v) {
         // The name alone takes 2 MiB. The manifest is otherwise valid, so its size is the reason
         // to skip it.
         test::WriteFile(v / "manifest.json",
                         MediaManifest(std::string(2 * 1024 * 1024, 'n'), "image", "a.png").dump());
       }},
      {"package is a link to itself",
       [](const fs::path& v) {
         const fs::path package = v.parent_path();
         // The loop below has already created the package as a real folder, which has to go before
         // a link can take its place.
         fs::remove_all(package);
         fs::create_directory_symlink(package, package);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(packages_);
    // One good package sorts before m-bad and one after it, so a scan in name order that stopped
    // at the bad one would lose a package.
    WritePackage("a-good", MediaManifest("Good", "image", "a.png"));
    WritePackage("z-good", MediaManifest("Fine", "image", "z.png"));
    const fs::path version = packages_ / "m-bad" / "1.0";
    fs::create_directories(version);
    c.spoil(version);
    WallpaperLibrary library;
    ScanWithDeadline(library, {version / "manifest.json"});
    EXPECT_THAT(Names(library.Library()), ElementsAre("Fine", "Good"));
  }
}

TEST_F(ScanTest, APackageThatCannotBeReadKeepsWhatItHad) {
  WritePackage("unlistable", MediaManifest("Unlistable", "image", "a.png"));
  WritePackage("unsearchable", MediaManifest("Unsearchable", "image", "b.png"));
  const auto looped = WritePackage("looped", MediaManifest("Looped", "image", "c.png"));
  WallpaperLibrary library;
  // The first scan sees all three packages intact and gives the library the records it must hold
  // on to later.
  library.ScanPackages({});
  ASSERT_EQ(library.Library().size(), 3u);

  // One package cannot be listed, one version folder cannot be searched, one manifest
  // became a loop of links; a new package arrives meanwhile.
  ::chmod((packages_ / "unlistable").c_str(), 0);
  ::chmod((packages_ / "unsearchable" / "1.0").c_str(), 0);
  fs::remove(looped);
  fs::create_symlink(looped, looped);
  WritePackage("new", MediaManifest("New", "image", "d.png"));
  {
    // The block ends the restriction right after the scan, so the rest of the test and the
    // clean-up run with the usual rights.
    WithoutPermissionOverride restricted;
    library.ScanPackages({});
  }
  ::chmod((packages_ / "unlistable").c_str(), 0755);
  ::chmod((packages_ / "unsearchable" / "1.0").c_str(), 0755);
  // The three troubled packages keep their earlier records, and the trouble does not stop the new
  // one from being added.
  EXPECT_THAT(Names(library.Library()), ElementsAre("Looped", "New", "Unlistable", "Unsearchable"));

  // Readable again: read as usual.
  fs::remove(looped);
  // The looped manifest is now absent rather than unreadable, so its record goes. The other two
  // can be read again and stay.
  library.ScanPackages({});
  EXPECT_THAT(Names(library.Library()), ElementsAre("New", "Unlistable", "Unsearchable"));
}

class DevelopmentBuildTest : public test::LibraryFixture {
 protected:
  // Returns the path where the runner belongs even when withRunner is false and no file is made
  // there.
  fs::path Runtime(const std::string& ide, const std::string& name, bool withRunner = true) {
    const auto folder = commonData_ / ide / "Cache" / "runtimes" / name;
    fs::create_directories(folder / "linux" / "x64");
    if (withRunner) test::WriteFile(folder / "linux" / "x64" / "Runner", "#!/bin/sh\n");
    return folder / "linux" / "x64" / "Runner";
  }
  // Creates the file with its folders and sets its age, which decides between builds of the same
  // name.
  fs::path Build(const fs::path& file, std::chrono::seconds age) {
    fs::create_directories(file.parent_path());
    test::WriteFile(file, "data");
    SetAge(file, age);
    return file;
  }
};

TEST_F(DevelopmentBuildTest, NewestFileWinsPerNameWithTheNewestRuntimesRunner) {
  Runtime("TessaryStudio2", "runtime-1.9.3");
  const auto newest = Runtime("TessaryStudio2", "runtime-1.10");
  Runtime("TessaryStudio2", "runtime-1.10.0.2", /*withRunner=*/false);
  const fs::path temp = localData_ / "TessaryStudio2" / "TYS2TEMP";
  // Two files named proj.win compete and the one-hour-old one wins, however deep it lies. proj.unx
  // counts as a separate build because its extension differs, and notes.txt is no build at all.
  Build(temp / "a" / "proj.win", std::chrono::hours(3));
  const auto written = Build(temp / "b" / "deep" / "proj.win", std::chrono::hours(1));
  const auto unx = Build(temp / "proj.unx", std::chrono::hours(2));
  Build(temp / "notes.txt", std::chrono::hours(1));
  // This folder has the right inner name but lies under "Other", so its x.win must not show up
  // among the two results.
  fs::create_directories(localData_ / "Other" / "TYS2TEMP");
  Build(localData_ / "Other" / "TYS2TEMP" / "x.win", std::chrono::hours(1));

  const auto builds = ListDevelopmentBuilds(written);
  ASSERT_EQ(builds.size(), 2u);
  // Keyed by path, since the order of the returned builds is not part of what is checked.
  std::map<fs::path, WallpaperInfo> byPath;
  for (const auto& b : builds) byPath[b.path] = b;
  ASSERT_TRUE(byPath.contains(written));
  ASSERT_TRUE(byPath.contains(unx));
  EXPECT_EQ(byPath[written].name, "proj");
  EXPECT_EQ(byPath[unx].name, "proj");
  EXPECT_TRUE(byPath[written].current);
  EXPECT_EQ(byPath[written].runnerPath, newest) << "1.10.0.2 has no runner, 1.10 beats 1.9.3";
  EXPECT_EQ(byPath[written].type, WallpaperType::Live);

  // "tessaryPath" replaces the search; its parent names the IDE.
  const fs::path custom = root_.path() / "TessaryStudio9" / "TYS2TEMP";
  Build(custom / "c.win", std::chrono::hours(1));
  // The stored path ends in a slash and must work in that form too.
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["tessaryPath"] = custom.string() + "/"; }));
  const auto overridden = ListDevelopmentBuilds({});
  ASSERT_EQ(overridden.size(), 1u);
  EXPECT_EQ(overridden[0].name, "c");
  // The runtimes made above belong to TessaryStudio2 and must not be lent to TessaryStudio9.
  EXPECT_TRUE(overridden[0].runnerPath.empty()) << "no runtimes for that IDE";
}

TEST(RuntimeVersionTest, NumbersCompareAsNumbersAndBadPartsAreSkipped) {
  struct Case {
    const char* folder;
    std::vector<std::int32_t> numbers;
    int badParts;
  };
  // The folder's own name is what counts: in "/some-where/1.2" the dash belongs to the parent, and
  // "1.2" is read whole. A leading space, a plus sign and letters after the digits are tolerated.
  // A part that is empty, has no number or does not fit 32 bits is left out, and the parts after
  // it are still read.
  const Case cases[] = {
      {"/x/runtime-1.9.3", {1, 9, 3}, 0},
      {"/x/runtime-1.10.0.2", {1, 10, 0, 2}, 0},
      {"/x/runtime- 7.+8.9beta", {7, 8, 9}, 0},
      {"/x/runtime-1.x.3", {1, 3}, 1},
      {"/x/runtime-1..3", {1, 3}, 1},
      {"/x/runtime-99999999999.2", {2}, 1},
      {"/some-where/1.2", {1, 2}, 0},
      {"/x/nodash", {}, 1},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the lines counted belong to that case alone.
    DebugLogCapture log;
    EXPECT_EQ(ParseRuntimeVersion(c.folder), c.numbers) << c.folder;
    // One line is logged for each skipped part, none for a good name.
    EXPECT_EQ(log.Lines(), std::vector<std::string>(c.badParts, "Invalid Tessary runtime version name.\n"))
        << c.folder;
  }
  EXPECT_GT(ParseRuntimeVersion("r-1.10.0.2"), ParseRuntimeVersion("r-1.10"));
  EXPECT_GT(ParseRuntimeVersion("r-1.10"), ParseRuntimeVersion("r-1.9.3"));
}

}  // namespace
}  // namespace quor
