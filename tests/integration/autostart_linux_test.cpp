// The XDG autostart entry: what the program writes reads back, as a desktop reads it, as
// the very program that wrote it.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/debug_log.h"
#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "platform/linux/autostart_entry.h"
#include "support/temp_dir.h"

namespace quor::platform {
namespace {

// Reads an Exec value back into its one argument the way the desktop entry format says a
// launcher does: string escapes first, then %% as %, then the double-quoted argument.
std::string ProgramFromExec(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    unescaped += value[i];
  }
  std::string expanded;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '%') {
      if (i + 1 >= unescaped.size() || unescaped[i + 1] != '%') return "<field code>";
      ++i;
    }
    expanded += unescaped[i];
  }
  if (expanded.size() < 2 || expanded.front() != '"' || expanded.back() != '"') return "<not quoted>";
  std::string argument;
  for (std::size_t i = 1; i + 1 < expanded.size(); ++i) {
    if (expanded[i] == '\\') {
      const char next = expanded[++i];
      if (next != '"' && next != '`' && next != '$' && next != '\\') return "<bad escape>";
      argument += next;
    } else if (expanded[i] == '"' || expanded[i] == '`' || expanded[i] == '$') {
      return "<unescaped reserved character>";
    } else {
      argument += expanded[i];
    }
  }
  return argument;
}

// A string value read back: \\ and \s are the escapes we write.
std::string FromStringValue(const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      if (next == 's') {
        text += ' ';
      } else if (next == '\\') {
        text += '\\';
      } else {
        return "<bad escape>";
      }
    } else {
      text += value[i];
    }
  }
  return text;
}

TEST(AutostartEntryTest, ExecValueReadsBackAsTheProgramWhateverItsPath) {
  for (const std::string path : {
           "/usr/bin/quor-live-wallpaper",
           "/home/ann/My Programs/quor live wallpaper",
           "/opt/100% quor/bin/quor-live-wallpaper",
           "/tmp/\"quoted\" `tick` $HOME/prog",
           "/tmp/back\\slash\\\\double/prog",
           "/tmp/'single' ; & | * ? ~ # = (x)/prog",
           "/home/zoë/Программы/壁紙",
           "/opt/ends in a space /prog ",
       }) {
    SCOPED_TRACE(path);
    const std::string exec = AutostartExecValue(path);
    EXPECT_EQ(ProgramFromExec(exec), path) << exec;
    const std::string tryExec = AutostartTryExecValue(path);
    EXPECT_EQ(FromStringValue(tryExec), path) << tryExec;
  }
}

TEST(AutostartEntryTest, APathThatCannotStandOnOneLineGivesNoEntry) {
  EXPECT_EQ(AutostartExecValue("/tmp/two\nlines"), "");
  EXPECT_EQ(AutostartExecValue("/tmp/carriage\rreturn"), "");
  EXPECT_EQ(AutostartExecValue("/tmp/tab\there"), "");
  EXPECT_EQ(AutostartExecValue(""), "");
  EXPECT_EQ(AutostartTryExecValue("/tmp/two\nlines"), "");
}

TEST(AutostartEntryTest, SwitchedOffEntriesAndEntriesWithoutExecDoNotCount) {
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/usr/bin/q\"\n", true},
      {"[Desktop Entry]\r\nExec = \"/usr/bin/q\"\r\n", true},
      {"[Desktop Entry]\nExec=\"/usr/bin/q\"\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=\"/usr/bin/q\"\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=\"/usr/bin/q\"\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=\"/usr/bin/q\"\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=\n", false},
      {"[Desktop Entry]\nType=Application\n", false},
      {"[Desktop Action quit]\nExec=\"/usr/bin/q\"\n", false},
      {"[Desktop Entry]\nExec=\"/usr/bin/q\"\n[Other]\nHidden=true\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutostartEntryEnabled(c.text), c.enabled) << c.text;
  }
}

TEST(AutostartEntryTest, AnUpgradedProgramIsStartedFromItsPathNotTheDeletedFile) {
  test::TempDir dir;
  const auto program = dir.path() / "quor-live-wallpaper";
  const auto deleted = dir.path() / "quor-live-wallpaper (deleted)";
  test::WriteFile(program, "new");
  EXPECT_EQ(ProgramToStart(deleted), program);
  EXPECT_EQ(ProgramToStart(program), program);
  // A program whose real name ends so is left as it is.
  test::WriteFile(deleted, "odd but real");
  EXPECT_EQ(ProgramToStart(deleted), deleted);
}

TEST(AutostartTest, TheEntryStartsTheProgramThatWroteItAndTurnsOff) {
  // A build under a folder others can write (a clone in /tmp) is refused, as it must be.
  if (const auto unsafe = UnsafeProgramLocation(ProgramToStart(GetExecutablePath()), ::geteuid())) {
    GTEST_SKIP() << "the tests run from a place autostart refuses: " << *unsafe;
  }
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  const auto entry = home.path() / "autostart" / "QuorBackdrop.desktop";
  EXPECT_FALSE(IsAutostartEnabled());

  ASSERT_TRUE(EnableAutostart());
  EXPECT_TRUE(IsAutostartEnabled());
  const std::string text = test::ReadFile(entry);
  const auto execAt = text.find("\nExec=");
  ASSERT_NE(execAt, std::string::npos) << text;
  const auto execEnd = text.find('\n', execAt + 1);
  const std::string exec = text.substr(execAt + 6, execEnd - execAt - 6);
  EXPECT_EQ(ProgramFromExec(exec), GetExecutablePath().string());
  EXPECT_TRUE(std::filesystem::path(ProgramFromExec(exec)).is_absolute());
  // A desktop skips the entry once that program is gone (the package removed).
  EXPECT_NE(text.find("\nTryExec=" + AutostartTryExecValue(GetExecutablePath()) + "\n"), std::string::npos) << text;

  ASSERT_TRUE(DisableAutostart());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(IsAutostartEnabled());
}

TEST(AutostartTest, AFifoInTheEntrysPlaceIsNotWaitedOn) {
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  std::filesystem::create_directories(home.path() / "autostart");
  ASSERT_EQ(::mkfifo((home.path() / "autostart" / "QuorBackdrop.desktop").c_str(), 0600), 0);
  EXPECT_FALSE(IsAutostartEnabled());  // returns at once: no writer will ever come
}

// A fresh folder made with mkdtemp from `pattern`, removed with its contents.
class MadeFolder {
 public:
  explicit MadeFolder(std::string pattern) {
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~MadeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(AutostartTest, NoEntryForAProgramThatOthersCouldReplace) {
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  // Beside the test program: the system's temporary folder is open to everyone.
  MadeFolder base((GetExecutablePath().parent_path() / "autostart-test.XXXXXX").string());
  ASSERT_FALSE(base.path().empty());
  if (const auto reason = UnsafeProgramLocation(base.path(), ::geteuid())) {
    GTEST_SKIP() << "the test program's own folder is open to others: " << *reason;
  }
  MadeFolder tmp("/tmp/quor-autostart.XXXXXX");
  ASSERT_FALSE(tmp.path().empty());

  const bool root = ::geteuid() == 0;
  const struct {
    std::filesystem::path folder;
    unsigned folderMode;
    unsigned programMode;
    uid_t owner;
    gid_t group;
    bool enabled;
    std::string why;  // the part named in the log line
  } cases[] = {
      {base.path() / "private", 0755, 0755, ::geteuid(), ::getegid(), true, ""},
      {base.path() / "open", 0777, 0755, ::geteuid(), ::getegid(), false, "open can be changed by every user"},
      {base.path() / "sticky", 01777, 0755, ::geteuid(), ::getegid(), false, "sticky can be changed by every user"},
      {base.path() / "program", 0755, 0777, ::geteuid(), ::getegid(), false,
       "program/quor-live-wallpaper can be changed by every user"},
      // An unpacked build in /tmp: gone at the next reboot, and anyone may make it again.
      {tmp.path() / "build", 0755, 0755, ::geteuid(), ::getegid(), false, "/tmp can be changed by every user"},
      // Only root can hand a folder to another user or group.
      {base.path() / "others", 0755, 0755, root ? 65534u : ::geteuid(), ::getegid(), !root,
       root ? "others belongs to another user" : ""},
      {base.path() / "group", 0775, 0755, ::geteuid(), root ? 54321u : ::getegid(), !root,
       root ? "group can be changed by its group" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    std::filesystem::create_directories(c.folder);
    const auto program = c.folder / "quor-live-wallpaper";
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(::chmod(program.c_str(), c.programMode), 0);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.folderMode), 0);

    DebugLogCapture log;
    EXPECT_EQ(EnableAutostartFor(program), c.enabled);
    EXPECT_EQ(IsAutostartEnabled(), c.enabled);
    if (c.enabled) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("Not starting on login: "));
      EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr(c.why + "\n"));
    }
    DisableAutostart();
  }
}

}  // namespace
}  // namespace quor::platform
