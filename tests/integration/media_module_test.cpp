// The media codec module: found only where the program's own folder says, refused (with one
// log line naming why) when it is not there or is not a module, and working when it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/debug_log.h"
#include "platform/known_folders.h"
#include "platform/linux/media_codec_module.h"
#include "support/temp_dir.h"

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
  // Not a module, one folder up from the program: tried, refused, named.
  test::WriteFile(folder.path() / "quor-media.so", "not a shared object");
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

}  // namespace
}  // namespace quor
