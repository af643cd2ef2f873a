// The media codec module: found only where the program's own folder says, refused (with one
// log line naming why) when it is not there, is not a module, could have been written by
// another user or comes from another build, and working when it is the build's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/debug_log.h"
#include "crash/crash_reporter.h"
#include "platform/known_folders.h"
#include "platform/linux/media_codec_module.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(MediaModuleTest, LoadedOnlyFromBesideTheProgramAndAFailureIsNamedOnce) {
  test::TempDir folder;
  {
    DebugLogCapture log;
    EXPECT_EQ(platform::LoadMediaCodecModule(folder.path() / "bin"), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("not found beside the program")));
  }
  // One folder up from the program is looked at only in a build folder: elsewhere that is
  // where a program in /tmp/<folder> would take anybody's module from.
  test::WriteFile(folder.path() / "quor-media.so", "not a shared object");
  {
    DebugLogCapture log;
    EXPECT_EQ(platform::LoadMediaCodecModule(folder.path() / "bin"), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("not found beside the program")));
  }
  // In a build folder: tried, refused, named.
  test::WriteFile(folder.path() / "CMakeCache.txt", "");
  {
    DebugLogCapture log;
    EXPECT_EQ(platform::LoadMediaCodecModule(folder.path() / "bin"), nullptr);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], HasSubstr((folder.path() / "quor-media.so").string()));
  }
  // The build's own, one folder up from this test program: it decodes.
  const platform::MediaCodecModule* module = platform::LoadMediaCodecModule(platform::GetExecutablePath().parent_path());
  ASSERT_NE(module, nullptr);
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 20, 30)), png));
  const auto picture = module->decodeImage(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->Width(), 8);
  EXPECT_EQ(picture->Row(5)[2], 30);
}

// A program folder `bin` (0755) in a fresh folder, holding `module` as quor-media.so (0644).
struct ProgramFolder {
  explicit ProgramFolder(const char* module) {
    fs::create_directory(bin);
    fs::copy_file(module, file);
    fs::permissions(bin, fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
  }
  test::TempDir folder;
  fs::path bin = folder.path() / "bin";
  fs::path file = bin / "quor-media.so";
};

TEST(MediaModuleTest, AModuleAnotherUserCouldHaveWrittenIsNotLoaded) {
  const bool root = ::geteuid() == 0;
  const struct Case {
    const char* what;
    const char* why;  // what the log line says
    bool needsRoot;   // only root can give a file away
    void (*change)(ProgramFolder&);
  } cases[] = {
      {"a folder others write", "others may write", false,
       [](ProgramFolder& p) { fs::permissions(p.bin, fs::perms(0777)); }},
      {"a folder its group writes", "others may write", false,
       [](ProgramFolder& p) { fs::permissions(p.bin, fs::perms(0775)); }},
      {"a sticky folder others write", "others may write", false,
       [](ProgramFolder& p) { fs::permissions(p.bin, fs::perms(01777)); }},
      {"a file others write", "others may write the file", false,
       [](ProgramFolder& p) { fs::permissions(p.file, fs::perms(0646)); }},
      {"a link to a module in a folder others write", "others may write", false,
       [](ProgramFolder& p) {
         const fs::path open = p.folder.path() / "open";
         fs::create_directory(open);
         fs::permissions(open, fs::perms(0777));
         fs::rename(p.file, open / "quor-media.so");
         fs::create_symlink(open / "quor-media.so", p.file);
       }},
      {"a folder above others write", "others may write", false,
       [](ProgramFolder& p) { fs::permissions(p.folder.path(), fs::perms(0777)); }},
      {"another user's file", "belongs to another user", true,
       [](ProgramFolder& p) { ASSERT_EQ(::chown(p.file.c_str(), 4242, 4242), 0); }},
      {"another user's folder", "belongs to another user", true,
       [](ProgramFolder& p) { ASSERT_EQ(::chown(p.bin.c_str(), 4242, 4242), 0); }},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;  // a user's own files cannot be given away
    ProgramFolder program(QUOR_FAKE_MEDIA_PATH);
    c.change(program);
    DebugLogCapture log;
    EXPECT_EQ(platform::LoadMediaCodecModule(program.bin), nullptr) << c.what;
    ASSERT_EQ(log.Lines().size(), 1u) << c.what;
    EXPECT_THAT(log.Lines()[0], HasSubstr(c.why)) << c.what;
    EXPECT_THAT(log.Lines()[0], HasSubstr("refused")) << c.what;
  }
  // The same module in our own folders loads, in a build folder under /tmp (sticky) too.
  ProgramFolder program(QUOR_FAKE_MEDIA_PATH);
  test::WriteFile(program.folder.path() / "CMakeCache.txt", "");
  fs::rename(program.file, program.folder.path() / "quor-media.so");
  EXPECT_NE(platform::LoadMediaCodecModule(program.bin), nullptr);
}

TEST(MediaModuleTest, AModuleOfAnotherBuildIsNeverCalled) {
  ProgramFolder program(QUOR_FAKE_MEDIA_OTHER_PATH);
  DebugLogCapture log;
  EXPECT_EQ(platform::LoadMediaCodecModule(program.bin), nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr("from another build ("));
  EXPECT_THAT(log.Lines()[0], HasSubstr("+another, ours is "));
}

TEST(MediaModuleTest, CrashReportsNameTheModuleAndItsLibraries) {
  ASSERT_NE(platform::LoadMediaCodecModule(platform::GetExecutablePath().parent_path()), nullptr);
  CrashReporter::Instance().CaptureMessageEvent(CrashLevel::Error, "test", "media module extras", nullptr);
  const auto events = test::ReadEvents(test::CrashDatabase());
  const auto event = std::find_if(events.begin(), events.end(), [](const nlohmann::json& e) {
    return e.value("message", nlohmann::json::object()).value("formatted", "") == "media module extras";
  });
  ASSERT_NE(event, events.end());
  const nlohmann::json& extra = (*event)["extra"];
  EXPECT_THAT(extra.value("media_module", ""), HasSubstr("quor-media.so ("));
  for (const char* library : {"FFmpeg ", "libavformat ", "libavcodec ", "libswscale ", "libavutil ", "libpng "}) {
    EXPECT_THAT(extra.value("media_libraries", ""), HasSubstr(library));
  }
}

}  // namespace
}  // namespace quor
