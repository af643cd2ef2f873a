// Runner choice and real runner processes (a script standing in for the runner).
#include "wallpaper/runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "crash/crash_reporter.h"
#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "support/desktop_probe.h"
#include "support/eventually.h"
#include "support/library_fixture.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A version becomes a folder name under Runners, so it must be a single segment. Backslash and
// colon are refused although Linux allows them in names, and a leading dot is fine as long as the
// name is not just "." or "..".
TEST(RunnerPathTest, OnlyPlainFolderNamesBecomePaths) {
  for (const char* good : {"2.3.1", "v10", "1.0-beta", ".hidden"}) EXPECT_TRUE(IsPlainPathSegment(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x"}) EXPECT_FALSE(IsPlainPathSegment(bad)) << bad;
}

// Fills in the path alone, so no version, download address or runner of its own takes part in the
// choice.
WallpaperInfo DataFile(const char* path) {
  WallpaperInfo info;
  info.path = path;
  return info;
}

class RunnerTest : public test::LibraryFixture {
 protected:
  // A stand-in runner: records its arguments one per line, then waits to be ended.
  fs::path MakeScript(const std::string& name, const std::string& body) {
    const fs::path script = root_.path() / name;
    // Written as a plain file, which the system would not start; the chmod below makes it
    // executable.
    test::WriteFile(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    return script;
  }
};

TEST_F(RunnerTest, ExecutableChoiceFirstMatchWins) {
  WallpaperInfo package;
  package.path = "/p/a.unx";
  package.runnerVersion = "2.3.1";
  package.runnerDownloadUrl = "https://cdn.example.com/lw-runner";
  // Each case differs from the package in one respect, so a changed result points at that field.
  WallpaperInfo versionOnly = package;
  versionOnly.runnerDownloadUrl.clear();
  WallpaperInfo build;
  build.path = "/b/proj.win";
  build.runnerPath = "/ide/runtime-1.10/linux/x64/Runner";
  WallpaperInfo dataFile;
  dataFile.path = "/opt/quor/x.win";
  WallpaperInfo escaping = package;
  escaping.runnerVersion = "../../bin";

  EXPECT_EQ(ChooseRunnerExecutable(package), dataFolder_ / "Runners" / "2.3.1" / "lw-runner");
  // A version without a download address does not select a downloaded runner; the default one is
  // used.
  EXPECT_EQ(ChooseRunnerExecutable(versionOnly), DefaultRunnerPath());
  EXPECT_EQ(ChooseRunnerExecutable(build), build.runnerPath);
  EXPECT_EQ(ChooseRunnerExecutable(dataFile), DefaultRunnerPath());
  EXPECT_EQ(DefaultRunnerPath().filename(), "lw-runner");
  // A version that would climb out of the Runners folder gives no runner at all instead of falling
  // back to the default.
  EXPECT_EQ(ChooseRunnerExecutable(escaping), std::nullopt);
  EXPECT_EQ(DownloadedRunnerPath(".."), std::nullopt);

  // The setting comes before everything else, so even the package with the escaping version gets a
  // runner: its version is then not looked at.
  ASSERT_TRUE(UpdateSettings([](json& s) { s["runnerPath"] = "/custom/runner"; }));
  for (const auto& info : {package, versionOnly, build, dataFile, escaping}) {
    EXPECT_EQ(ChooseRunnerExecutable(info), fs::path("/custom/runner")) << info.path;
  }
}

TEST_F(RunnerTest, CommandLineQuotesThePathWithoutEscaping) {
  WallpaperInfo info;
  info.path = "/home/me/My \"Best\" Wallpapers/night sky.win";
  // The inner quotes stay as they are, so this text cannot be split back into arguments reliably.
  // The list below keeps the path whole as one element, whatever it contains.
  EXPECT_EQ(RunnerCommandLine(info, "main"),
            "-wallpaper -game \"/home/me/My \"Best\" Wallpapers/night sky.win\" -monitor main");
  EXPECT_THAT(RunnerArguments(info, "2"),
              ::testing::ElementsAre("-wallpaper", "-game", info.path.string(), "-monitor", "2"));
}

TEST_F(RunnerTest, LaunchStartsTheRunnerWithItsArgumentsAndNamesItInCrashReports) {
  const fs::path record = root_.path() / "arguments.txt";
  // The script writes to a .tmp file and renames it, so the record appears complete and the wait
  // below cannot catch it half written. The exec puts sleep in the shell's place under the same
  // process id, so Terminate reaches it directly.
  const fs::path script = MakeScript(
      "fake runner", "for a in \"$@\"; do echo \"$a\"; done > \"" + record.string() + ".tmp\"\n"
                     "mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\nexec sleep 30\n");
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["runnerPath"] = script.string(); }));

  WallpaperInfo info;
  info.name = "Night Sky";
  // The space in the folder must not split the path: the record has to show it on a single line.
  info.path = root_.path() / "with space" / "night.win";
  const auto process = LaunchRunner(info, "1");
  ASSERT_TRUE(process);
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(test::ReadFile(record),
            "-wallpaper\n-game\n" + info.path.string() + "\n-monitor\n1\n");

  CrashReporter::Instance().CaptureMessageEvent(CrashLevel::Info, "test", "probe", nullptr);
  const auto events = test::TakeCrashEvents();
  ASSERT_EQ(events.size(), 1u);
  // The crash report carries the command line as text, just as RunnerCommandLine builds it.
  EXPECT_EQ(events[0]["extra"]["wallpaper"], RunnerCommandLine(info, "1"));
  EXPECT_EQ(events[0]["extra"]["wallpaper_runner"], script.string());
  EXPECT_EQ(events[0]["extra"]["wallpaper_name"], "Night Sky");

  const auto started = std::chrono::steady_clock::now();
  process->Terminate(500ms);
  // sleep ends on the first polite request, so this takes far less than the time a runner that had
  // to be forced and waited for might need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(process->IsRunning());
}

// What the desktop tells a runner (its Wayland output) comes on top of our environment: a
// variable of the same name is replaced once, one whose name merely starts alike stays.
TEST_F(RunnerTest, ARunnersExtraEnvironmentReplacesOursOfTheSameNameOnly) {
  const fs::path record = root_.path() / "environment.txt";
  const fs::path script = MakeScript("fake runner", "env > \"" + record.string() + ".tmp\"\nmv \"" + record.string() +
                                                        ".tmp\" \"" + record.string() + "\"\nexec sleep 30\n");
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["runnerPath"] = script.string(); }));
  ::setenv("QUOR_RUNNER_ENV_TEST_OUTPUT", "ours", 1);
  ::setenv("QUOR_RUNNER_ENV_TEST_OUTPUT_NAME", "kept", 1);
  // The first entry replaces our variable; the second is new and has an equals sign in its value,
  // so only the first sign may divide name from value. The child gets its environment at the
  // start, so ours can be cleaned up right after.
  const auto process = LaunchRunner(DataFile("/x.win"), "0", {"QUOR_RUNNER_ENV_TEST_OUTPUT=DP-2", "QUOR_RUNNER_ENV_TEST_ADDED=a=b"});
  ::unsetenv("QUOR_RUNNER_ENV_TEST_OUTPUT");
  ::unsetenv("QUOR_RUNNER_ENV_TEST_OUTPUT_NAME");
  ASSERT_TRUE(process);
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(record); }));
  std::vector<std::string> ours;
  std::istringstream lines(test::ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    // The shared prefix picks out this test's variables from everything else the child inherited.
    if (line.starts_with("QUOR_RUNNER_ENV_TEST_")) ours.push_back(line);
  }
  // Exactly three lines are allowed, so "ours" left standing beside "DP-2" would fail the test.
  EXPECT_THAT(ours, ::testing::UnorderedElementsAre("QUOR_RUNNER_ENV_TEST_OUTPUT=DP-2", "QUOR_RUNNER_ENV_TEST_OUTPUT_NAME=kept",
                                                    "QUOR_RUNNER_ENV_TEST_ADDED=a=b"));
  process->Terminate(500ms);
}

TEST_F(RunnerTest, RunnerThatIgnoresTheRequestIsForcedAfterTheWait) {
  const fs::path ready = root_.path() / "ready";
  // The ready file is made after the trap is set. Without waiting for it, the request could reach
  // the shell while SIGTERM still ends it, and nothing would have to be forced.
  const fs::path script =
      MakeScript("stubborn", "trap '' TERM\ntouch \"" + ready.string() + "\"\nwhile :; do sleep 1; done\n");
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["runnerPath"] = script.string(); }));
  const auto process = LaunchRunner(DataFile("/x.win"), "main");
  ASSERT_TRUE(process);
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(ready); }));
  const auto started = std::chrono::steady_clock::now();
  process->Terminate(300ms);
  // The full wait must have gone by: a shorter time would mean the runner was forced without its
  // chance to end by itself.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(process->IsRunning());
}

TEST_F(RunnerTest, MissingRunnerStartsNothing) {
  ASSERT_TRUE(UpdateSettings([&](json& s) { s["runnerPath"] = (root_.path() / "absent").string(); }));
  EXPECT_EQ(LaunchRunner(DataFile("/x.win"), "main"), nullptr);

  // Starts after the first failed launch, so the log holds just the line for the refused version.
  DebugLogCapture log;
  // As long as runnerPath is set it wins, and the escaping version would not be looked at.
  ASSERT_TRUE(UpdateSettings([&](json& s) { s.erase("runnerPath"); }));
  WallpaperInfo escaping = DataFile("/x.unx");
  escaping.runnerVersion = "..";
  escaping.runnerDownloadUrl = "https://x/y";
  EXPECT_EQ(LaunchRunner(escaping, "main"), nullptr);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("Refusing runner version '..'\n"));
}

TEST_F(RunnerTest, RunnersInheritOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  constexpr int kHigh = 250;
  // dup2 gives a copy without close-on-exec at a number the script can test for by name.
  ASSERT_EQ(::dup2(plain, kHigh), kHigh);
  ::close(plain);

  const fs::path record = root_.path() / "inherited.txt";
  const fs::path script = MakeScript(
      "fd-lister", "for n in 0 1 2 " + std::to_string(kHigh) + "; do [ -e /proc/$$/fd/$n ] && echo $n; done > \"" +
                       record.string() + ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
  // Started directly, without LaunchRunner, so the settings and the choice of runner play no part.
  const auto process = platform::StartProcess(script, {});
  ASSERT_TRUE(process);
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(record); }));
  ::close(kHigh);
  // 250 is open in this process while the child starts, so its absence here means it was closed on
  // the way.
  EXPECT_EQ(test::ReadFile(record), "0\n1\n2\n");
  process->Terminate(500ms);
}

TEST_F(RunnerTest, APausedRunnerIsStoppedAndStillEndsThroughItsOwnTermHandler) {
  // The shell writes its record on SIGTERM: a forced end would leave none.
  const fs::path record = root_.path() / "ended.txt";
  const fs::path script = MakeScript("patient", "trap 'echo term > \"" + record.string() +
                                                    "\"; exit 0' TERM\nwhile true; do sleep 0.1; done\n");
  const auto process = platform::StartProcess(script, {});
  ASSERT_TRUE(process);
  // 'S' is a sleeping process, as the shell is while it waits for its sleep, and 'T' a stopped
  // one. Signals take effect a little later, so each state is polled for.
  ASSERT_TRUE(test::Eventually([&] { return test::ProcessState(static_cast<pid_t>(process->Id())) == 'S'; }));
  ASSERT_TRUE(process->Suspend(true));
  EXPECT_TRUE(test::Eventually([&] { return test::ProcessState(static_cast<pid_t>(process->Id())) == 'T'; }));
  ASSERT_TRUE(process->Suspend(false));
  EXPECT_TRUE(test::Eventually([&] { return test::ProcessState(static_cast<pid_t>(process->Id())) != 'T'; }));
  // Paused once more, so that Terminate meets a stopped process. Such a process does not run its
  // SIGTERM handler until it is continued.
  ASSERT_TRUE(process->Suspend(true));
  // Five seconds is ample for the handler, so a forced end would point to a runner that was left
  // paused.
  process->Terminate(5s);
  EXPECT_FALSE(process->IsRunning());
  EXPECT_EQ(test::ReadFile(record), "term\n") << "ended by its own handler, not forced";
  EXPECT_FALSE(process->Suspend(false)) << "nothing left to resume";
}

TEST_F(RunnerTest, TerminateGivesUpOnAChildItCannotCollect) {
  const auto process = platform::StartProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(process);
  const pid_t target = static_cast<pid_t>(process->Id());

  // A debugger traces the runner: it stops at SIGTERM, and once killed it stays a zombie
  // that only the tracer may collect.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    // PTRACE_SEIZE attaches without stopping the target. The one byte tells the parent whether the
    // system allowed it.
    const char attached = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 1 : 0;
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &attached, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char attached = 0;
  // Blocks until the tracer has reported. As the parent has closed its own write end, a tracer
  // that died without a word gives an end of file instead of a hang.
  const bool answered = ::read(ready[0], &attached, 1) == 1;
  ::close(ready[0]);
  // Killing the tracer also detaches it from the runner; waitpid then collects it, so the test
  // leaves no zombie of its own.
  const auto endTracer = [tracer] {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
  };
  if (!answered || attached == 0) {
    // The tracer goes first here too, so Terminate deals with an ordinary child.
    endTracer();
    process->Terminate(500ms);
    GTEST_SKIP() << "this machine does not let a process trace its sibling (ptrace)";
  }

  // Runs on another thread, so that a Terminate that hangs can be timed and reported rather than
  // hanging the test itself.
  auto done = std::async(std::launch::async, [&] { process->Terminate(200ms); });
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  // Has to be asked before the tracer ends, since afterwards the zombie can be collected in any
  // case. If Terminate has not returned, process is still in use there and is not touched.
  const bool collectedWhileTraced = returned && !process->IsRunning();
  endTracer();  // releases the zombie (and a Terminate that waits for it)
  // The other thread uses process by reference, so it must be finished before anything else
  // happens to it.
  done.wait();
  EXPECT_TRUE(returned) << "Terminate waited for a process it could not collect";
  EXPECT_FALSE(collectedWhileTraced) << "the zombie was ours to collect at once: nothing was tested";
  // Once the tracer is gone the zombie is ours to collect.
  EXPECT_TRUE(test::Eventually([&] { return !process->IsRunning(); }));
}

// The bystander is the same kind of process as the other two and differs only in owning no window,
// so a sweep that went by anything else would end it as well.
TEST_F(RunnerTest, SweepEndsTheOwnersOfRunnerWindowsOnly) {
  const auto first = platform::StartProcess("/bin/sleep", {"30"});
  const auto second = platform::StartProcess("/bin/sleep", {"30"});
  const auto bystander = platform::StartProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(first && second && bystander);

  test::FakeDesktop desktop;
  // Two windows share an owner, which must do no harm. The ids 0 and -7 must not reach kill, where
  // they stand for whole process groups, and our own id must be passed over or the sweep would end
  // the test.
  desktop.windows = {{1, first->Id()}, {2, first->Id()}, {3, 0}, {4, platform::CurrentProcessId()},
                     {5, second->Id()}, {6, -7}};
  SweepLeftoverRunners(desktop);

  EXPECT_THAT(desktop.asked, ::testing::ElementsAre("KKTessaryKK"));
  // Polled, because a process takes a moment to end after it was told to.
  EXPECT_TRUE(test::Eventually([&] { return !first->IsRunning() && !second->IsRunning(); }));
  EXPECT_TRUE(bystander->IsRunning());
  // Otherwise it would sleep on for up to thirty seconds.
  bystander->Terminate(500ms);
}

}  // namespace
}  // namespace quor
