// Runner downloads against a real HTTPS server on loopback with the test's own authority
// and signing keys, through the real controller.
#include "download/download_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "support/eventually.h"
#include "support/offscreen_app.h"
#include "support/https_test_server.h"
#include "support/library_fixture.h"
#include "wallpaper/runner.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using test::TestResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TestResponse Page(int status, std::string body) {
  TestResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The time a transfer takes follows from the arguments: 400,000 bytes in chunks of 20,000 are 20
// chunks, and with 50 ms each about one second.
TestResponse Slow(std::string body, std::size_t chunkSize, std::chrono::milliseconds delay) {
  TestResponse response = Page(200, std::move(body));
  response.chunkSize = chunkSize;
  response.chunkDelay = delay;
  return response;
}

// A runner-sized body that is not all the same byte, so a change shows.
std::string RunnerBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The values repeat every 251 bytes, a prime, so the pattern never lines up with a buffer whose
  // size is a power of two. A block written twice or left out therefore changes the content.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// Made on first use and kept for the whole run, so all tests share one key. Its thumbprint is what
// the fixture pins as the only accepted signer.
const test::TestSigner& Publisher() {
  static const test::TestSigner signer = test::TestSigner::Create("Runner Publisher");
  return signer;
}
// A key just as well formed as the publisher's, but with a thumbprint nobody pinned.
const test::TestSigner& Stranger() {
  static const test::TestSigner signer = test::TestSigner::Create("Someone Else");
  return signer;
}

class DownloadTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    // Comes first because it prepares root_, where the test authority's files are written next.
    LibraryFixture::SetUp();
    pki_ = test::TestPki::Create(root_.path());
    server_ = std::make_unique<test::HttpsTestServer>(pki_, [this](const test::RecordedRequest& request) {
      // The handler may run on the server's own threads while a test calls Serve, so both take the
      // lock. The response is copied out under it. A path nobody set up gives 404, and that is how
      // a runner without a signature looks to the client.
      std::lock_guard lock(mutex_);
      const auto it = responses_.find(request.path);
      return it != responses_.end() ? it->second : Page(404, "<html>Not found</html>");
    });
    // Adds the test's own authority to those accepted; without it the client would refuse the
    // server's certificate.
    https_ = platform::CreateHttpsClient({.userAgent = "Quor Live Wallpaper", .extraCaFile = pki_.caFile});
    // The wallpaper and the download manager refer to each other: one asks for a runner, the other
    // applies the wallpaper once it has arrived. Both must be initialised before a test applies
    // anything.
    wallpaper_.Initialize({.background = &background_, .download = &manager_, .launcher = &launcher_});
    manager_.Initialize({.wallpaper = &wallpaper_,
                         .shell = &shell_,
                         .https = https_.get(),
                         .window = &window_,
                         .signer = ParseThumbprint(Publisher().thumbprint)});
  }
  void TearDown() override {
    // Ends a transfer that may still be running before the server and the fakes it reports to go
    // away.
    manager_.Shutdown();
    server_.reset();
    LibraryFixture::TearDown();
  }

 public:
  // Public, so a table of cases can set the server up.
  void Serve(const std::string& path, TestResponse response) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer for the same path. Tests use this by publishing a signed runner
    // first and then serving its body again, slowly or without a length, while the signature
    // stays.
    responses_[path] = std::move(response);
  }
  // The runner at `path` and its detached signature by `signer` over `signedBytes`.
  void PublishRunner(const std::string& path, const std::string& body, const test::TestSigner& signer,
                     const std::string& signedBytes) {
    // The signed bytes are given apart from the body, so a case can sign one thing and serve
    // another.
    Serve(path, Page(200, body));
    Serve(path + ".p7s", Page(200, signer.SignDetached(signedBytes)));
  }

 protected:
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  // The file name comes from the wallpaper's name, so the path alone tells a test which wallpaper
  // is the current one.
  WallpaperInfo LivePackage(const std::string& name, const std::string& url, const std::string& version = "2.3.1") {
    WallpaperInfo info;
    info.name = name;
    info.path = root_.path() / (name + ".win");
    info.runnerVersion = version;
    info.runnerDownloadUrl = url;
    return info;
  }

  // Runs what the download posts to the UI thread until the window was hidden `count` times.
  bool WaitForCompletions(std::size_t count) {
    // The test thread plays the UI thread, so posted work runs only in here. The count covers the
    // whole test and not just this call: a test that has waited for 1 must wait for 2 to see the
    // next download end.
    return test::Eventually([&] {
      shell_.RunPosted();
      return std::count(window_.calls.begin(), window_.calls.end(), "hide") >= static_cast<long>(count);
    });
  }

  fs::path Target(const std::string& version = "2.3.1") const { return *DownloadedRunnerPath(version); }

  // Something applied before the download, which a failed download must leave alone.
  WallpaperInfo ApplyPrevious() {
    WallpaperInfo previous;
    previous.name = "Before";
    previous.path = root_.path() / "before.win";
    wallpaper_.SetWallpaper(previous);
    // Forgets the launch this wallpaper caused, so any launch found later belongs to the download
    // under test.
    launcher_.launches.clear();
    return previous;
  }

  test::TestPki pki_;
  std::mutex mutex_;
  std::map<std::string, TestResponse> responses_;
  std::unique_ptr<test::HttpsTestServer> server_;
  std::unique_ptr<platform::HttpsClient> https_;
  test::FakeShell shell_;
  test::FakeDownloadWindow window_;
  test::FakeBackground background_;
  test::FakeLauncher launcher_;
  Wallpaper wallpaper_;
  DownloadManager manager_;
};

TEST_F(DownloadTest, CorrectlySignedRunnerIsKeptMadeExecutableAndItsWallpaperApplied) {
  const std::string body = RunnerBytes(300'000);
  PublishRunner("/linux/lw-runner", body, Publisher(), body);
  // Log capture begins just before the download, so the lines checked below come from it and not
  // from the set-up.
  DebugLogCapture log;
  const WallpaperInfo info = LivePackage("Aurora", Url("/linux/lw-runner"));

  wallpaper_.SetWallpaper(info);
  ASSERT_TRUE(WaitForCompletions(1));

  EXPECT_EQ(test::ReadFile(Target()), body);
  EXPECT_TRUE((fs::status(Target()).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The partial file must be gone as well, which means the finished runner is not left lying
  // beside a second copy.
  EXPECT_FALSE(fs::exists(PartialDownloadPath(Target())));
  EXPECT_THAT(window_.calls, ElementsAre("show Tessary Runner / Version 2.3.1", "hide"));
  EXPECT_EQ(window_.progress.back(), 100);
  // Progress may repeat a value but must never go back. How many steps arrive depends on timing,
  // so only the order and the last value are checked.
  EXPECT_TRUE(std::is_sorted(window_.progress.begin(), window_.progress.end()));
  EXPECT_TRUE(log.Contains("DownloadAsync\n"));
  EXPECT_TRUE(log.Contains("Total download size is 300000\n"));
  EXPECT_FALSE(log.Contains("Download of runner failed.\n"));
  // A superset, since the percentages between the first and the last status vary from run to run.
  EXPECT_THAT(window_.statuses, ::testing::IsSupersetOf({"Connecting…", "Downloading… 100 %", "Checking the signature…"}));
  EXPECT_EQ(window_.statuses.front(), "Connecting…");
  EXPECT_THAT(shell_.Messages(), IsEmpty());
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, info.path);
  // Exactly one launch: the wallpaper waits for its runner and is not started a second time when
  // the download ends.
  ASSERT_EQ(launcher_.launches.size(), 1u);
  EXPECT_EQ(launcher_.launches[0].first, info.path.string());
}

// The set-up is a function and not data, because the server it works on does not exist until the
// test runs.
struct RejectedCase {
  const char* name;
  // Sets up the server for "/runner".
  std::function<void(DownloadTest&)> publish;
  const char* line;    // the log line that says why
  const char* reason;  // what the user is told
};

// The message box a failed download of version 2.3.1 for "Aurora" shows.
std::string FailureMessage(const std::string& reason) {
  return "Tarvane Quor Live Wallpaper: Couldn't download the Tessary runner version 2.3.1: " + reason +
         ".\n\nThe wallpaper \"Aurora\" needs it; the current wallpaper stays.";
}

class RejectedDownloadTest : public DownloadTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedDownloadTest, IsDeletedAndThePreviousWallpaperStays) {
  GetParam().publish(*this);
  // Applied before the log is captured, so the log holds only what the failed download wrote.
  const WallpaperInfo previous = ApplyPrevious();
  DebugLogCapture log;

  wallpaper_.SetWallpaper(LivePackage("Aurora", Url("/runner")));
  ASSERT_TRUE(WaitForCompletions(1));

  // Neither the final nor the partial file may remain: a leftover runner at its final path could
  // be taken for a good one the next time.
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_FALSE(fs::exists(PartialDownloadPath(Target())));
  EXPECT_TRUE(log.Contains(GetParam().line)) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("Download of runner failed.\n"));
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, previous.path);
  // The previous wallpaper stays without being started again; a failure leaves what is running
  // untouched.
  EXPECT_THAT(launcher_.launches, IsEmpty());
  EXPECT_THAT(window_.calls, ElementsAre("show Tessary Runner / Version 2.3.1", "hide"));
  EXPECT_THAT(shell_.Messages(), ElementsAre(FailureMessage(GetParam().reason)));
}

// Lives at namespace scope so that the lambdas of the cases can use it without capturing, which
// lets the changed and the signed bytes be compared against one and the same body.
const std::string kBody = RunnerBytes(50'000);
constexpr const char* kUntrusted = "Unable to verify downloaded runner, deleting it.\n";
constexpr const char* kNotSigned = "it is not signed by its publisher, so it was deleted";

// The log line and the reason shown to the user are separate: an error page is logged like a bad
// signature, but the user is told the HTTP status. The empty body carries a valid signature, so it
// is refused for being empty.
INSTANTIATE_TEST_SUITE_P(
    Download, RejectedDownloadTest,
    ::testing::Values(
        RejectedCase{"SignedByAnotherKey",
                     [](DownloadTest& t) { t.PublishRunner("/runner", kBody, Stranger(), kBody); },
                     kUntrusted, kNotSigned},
        RejectedCase{"Unsigned",
                     [](DownloadTest& t) { t.Serve("/runner", Page(200, kBody)); },
                     kUntrusted, kNotSigned},
        RejectedCase{"ChangedAfterSigning",
                     [](DownloadTest& t) {
                       std::string changed = kBody;
                       // Flips a single bit. The length stays the same, so only the signature made
                       // over the original bytes can tell the difference.
                       changed[1234] ^= 1;
                       t.PublishRunner("/runner", changed, Publisher(), kBody);
                     },
                     kUntrusted, kNotSigned},
        RejectedCase{"SignatureIsNotCms",
                     [](DownloadTest& t) {
                       // The signature exists and has the right heading, but its content cannot be
                       // parsed. This must end like a wrong signature and not as an error of its
                       // own.
                       t.Serve("/runner", Page(200, kBody));
                       t.Serve("/runner.p7s", Page(200, "-----BEGIN PKCS7-----\nnot really\n"));
                     },
                     kUntrusted, kNotSigned},
        RejectedCase{"ErrorPage",
                     [](DownloadTest& t) { t.Serve("/runner", Page(500, "<html>Server error</html>")); },
                     kUntrusted, "the server refused it (HTTP status 500)"},
        RejectedCase{"ZeroLengthBody",
                     [](DownloadTest& t) { t.PublishRunner("/runner", "", Publisher(), ""); },
                     "Total download size is 0\n", "the server sent nothing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, NoPinnedSignerTrustsNothing) {
  const std::string body = RunnerBytes(10'000);
  PublishRunner("/runner", body, Publisher(), body);
  // Initialises the manager again with everything as before except the signer. The runner is
  // correctly signed, so the missing thumbprint is the only thing that can cause the refusal.
  manager_.Initialize(
      {.wallpaper = &wallpaper_, .shell = &shell_, .https = https_.get(), .window = &window_, .signer = std::nullopt});
  DebugLogCapture log;

  wallpaper_.SetWallpaper(LivePackage("Aurora", Url("/runner")));
  ASSERT_TRUE(WaitForCompletions(1));

  EXPECT_TRUE(log.Contains(kUntrusted));
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(DownloadTest, WithoutContentLengthProgressIsMeasuredAgainstEightMebibytesAndTheDownloadCompletes) {
  const std::string body = RunnerBytes(200'000);
  PublishRunner("/runner", body, Publisher(), body);
  TestResponse unmeasured = Page(200, body);
  unmeasured.sendContentLength = false;
  // Takes the place of the body published above; its signature is still served and still fits,
  // since the bytes are the same.
  Serve("/runner", unmeasured);
  DebugLogCapture log;

  wallpaper_.SetWallpaper(LivePackage("Aurora", Url("/runner")));
  ASSERT_TRUE(WaitForCompletions(1));

  EXPECT_TRUE(log.Contains("Error 12150 in WinHttpQueryHeaders\n"));
  EXPECT_EQ(test::ReadFile(Target()), body);
  // 200,000 × 100 / 8,388,608 is 2.38, cut to 2. The bar is not pushed to 100 at the end, although
  // the download succeeds.
  EXPECT_EQ(window_.progress.back(), static_cast<int>(200'000 * 100 / 8'388'608));
  EXPECT_EQ(launcher_.launches.size(), 1u);
}

TEST_F(DownloadTest, PlainHttpIsRefusedWithoutTouchingTheServer) {
  DebugLogCapture log;
  const std::string host = "http://127.0.0.1:" + std::to_string(server_->port());
  wallpaper_.SetWallpaper(LivePackage("Aurora", host + "/runner"));
  ASSERT_TRUE(WaitForCompletions(1));

  EXPECT_TRUE(log.Contains("Runner '" + host + "' is not hosted over https\n"));
  EXPECT_TRUE(log.Contains("Download of runner failed.\n"));
  // The address is refused before any connection is made, not after a redirect or an error answer.
  EXPECT_TRUE(server_->Requests().empty());
  // Not even the folder for this version is made, so the check comes before anything is written to
  // disk.
  EXPECT_FALSE(fs::exists(Target().parent_path()));
  EXPECT_THAT(launcher_.launches, IsEmpty());
  EXPECT_THAT(shell_.Messages(), ElementsAre(FailureMessage("it is not offered over a secure (https) connection")));
}

TEST_F(DownloadTest, AServerThatRefusesTheConnectionIsNamedAsUnreachable) {
  // A port nobody listens on: bound and closed again.
  const auto closedPort = [this] {
    // The probe is destroyed when the lambda returns, which frees its port again; the number is
    // read before that. The connection is then refused at once and no timeout has to pass.
    test::HttpsTestServer probe(pki_, [](const test::RecordedRequest&) { return Page(200, ""); });
    return probe.port();
  }();
  wallpaper_.SetWallpaper(LivePackage("Aurora", "https://127.0.0.1:" + std::to_string(closedPort) + "/runner"));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_THAT(shell_.Messages(),
              ElementsAre(FailureMessage("the server could not be reached (it refused the connection or its "
                                         "certificate was not accepted)")));
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(DownloadTest, AddressWithoutPathStartsNothing) {
  DebugLogCapture log;
  wallpaper_.SetWallpaper(LivePackage("Aurora", "https://cdn.example.com"));
  // One pass is enough, with no waiting: the address fails to parse before a transfer is started,
  // so nothing arrives later and the window is never shown.
  shell_.RunPosted();

  EXPECT_TRUE(log.Contains("Error parsing download url: https://cdn.example.com.\n"));
  EXPECT_TRUE(log.Contains("Error starting download.\n"));
  EXPECT_THAT(window_.calls, IsEmpty());
}

TEST_F(DownloadTest, SecondDownloadFailsAtOnceWhileTheFirstStillCompletes) {
  const std::string body = RunnerBytes(400'000);
  PublishRunner("/slow", body, Publisher(), body);
  // Spreads the body over about a second, which leaves time to ask for the second download while
  // this one is running.
  Serve("/slow", Slow(body, 20'000, std::chrono::milliseconds(50)));
  DebugLogCapture log;
  const WallpaperInfo first = LivePackage("Aurora", Url("/slow"));
  wallpaper_.SetWallpaper(first);
  // The logged size shows that the first transfer has begun. Without this wait the second request
  // might come before it and the roles would be unclear.
  ASSERT_TRUE(test::Eventually([&] { return log.Contains("Total download size is 400000\n"); }));

  wallpaper_.SetWallpaper(LivePackage("Borealis", Url("/other"), "9.9"));
  // The first completion to arrive is the failure of the second download, as it ends without any
  // transfer.
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_TRUE(log.Contains("A download is already ongoing\n"));
  EXPECT_THAT(shell_.Messages(),
              ElementsAre("Tarvane Quor Live Wallpaper: Couldn't download the Tessary runner version 9.9: another "
                          "runner download is still running.\n\nThe wallpaper \"Borealis\" needs it; the current "
                          "wallpaper stays."));
  EXPECT_FALSE(fs::exists(Target("9.9").parent_path()));
  // Nothing has been launched yet: the first wallpaper is still waiting for its runner and the
  // second one was turned down.
  EXPECT_THAT(launcher_.launches, IsEmpty());

  // Two in total, so this waits for the one that is still to come, the first download's own.
  ASSERT_TRUE(WaitForCompletions(2));
  EXPECT_THAT(window_.calls, ElementsAre("show Tessary Runner / Version 2.3.1", "show Tessary Runner / Version 9.9",
                                         "hide", "hide"));
  EXPECT_EQ(test::ReadFile(Target()), body);
  // The first wallpaper is applied although another was asked for later, because the refused
  // request must not disturb the one in progress.
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, first.path);
}

// A transfer that fails at a given step, as the HTTPS port reports it.
class FailingHttps final : public platform::HttpsClient {
 public:
  // Fails at the given stage without any network, which makes steps testable that a real server
  // could hardly be made to fail at.
  explicit FailingHttps(platform::HttpsStage stage) : stage_(stage) {}
  platform::HttpsPostResult Post(const platform::HttpsEndpoint&, std::string_view, std::span<const platform::HttpHeader>,
                                 std::string_view, std::stop_token) override {
    // Downloads only use Get, so an empty result is enough here.
    return {};
  }
  platform::HttpsGetResult Get(const platform::HttpsEndpoint&, std::string_view, platform::HttpsGetSink& sink) override {
    if (stage_ == platform::HttpsStage::ReadData) {  // a stall after the first bytes
      // Announces 1000 bytes but delivers 3, so a partial file has been started by the time the
      // transfer fails and there is something to clean up.
      sink.OnResponse(200, 1000);
      sink.OnData(std::span<const char>("abc", 3));
    }
    return {platform::HttpsGetOutcome::Failed, platform::HttpsError{stage_, 28}};
  }

 private:
  platform::HttpsStage stage_;
};

class FailedStepTest : public test::LibraryFixture {};

TEST_F(FailedStepTest, EachFailedStepIsToldToTheUserInWords) {
  using platform::HttpsStage;
  const std::pair<HttpsStage, std::string> cases[] = {
      {HttpsStage::Open, "the download could not be started"},
      {HttpsStage::SendRequest,
       "the server could not be reached (it refused the connection or its certificate was not accepted)"},
      {HttpsStage::ReceiveResponse, "the server did not answer"},
      {HttpsStage::ReadData, "the transfer stalled or broke off before it was complete"},
  };
  for (const auto& [stage, reason] : cases) {
    SCOPED_TRACE(reason);
    // Declared before the manager, as is the shell, so both are still there while the manager is
    // being destroyed at the end of each pass.
    FailingHttps https(stage);
    test::FakeShell shell;
    DownloadManager manager;
    // No wallpaper and no window are given: a download must also be able to fail and tell the user
    // without them.
    manager.Initialize({.shell = &shell, .https = &https, .signer = ParseThumbprint(Publisher().thumbprint)});
    WallpaperInfo info;
    info.name = "Aurora";
    info.path = root_.path() / "Aurora.win";
    info.runnerVersion = "2.3.1";
    info.runnerDownloadUrl = "https://runners.example/linux/lw-runner";
    // Starting succeeds in every case, even for the stage that fails to open. The failure comes
    // later through work posted to the shell, so it is polled for.
    ASSERT_TRUE(manager.StartRunnerDownload(info, *DownloadedRunnerPath("2.3.1")));
    ASSERT_TRUE(test::Eventually([&] {
      shell.RunPosted();
      return !shell.Messages().empty();
    }));
    EXPECT_THAT(shell.Messages(), ElementsAre(FailureMessage(reason)));
    EXPECT_FALSE(fs::exists(PartialDownloadPath(*DownloadedRunnerPath("2.3.1"))));
  }
}

// The real window on the offscreen Qt platform.
QWidget* DownloadWindowWidget() {
  // Searches by object name because the view does not give out its widget. Until the window is
  // first shown there is none, and the result is null.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "downloadWindow") return widget;
  }
  return nullptr;
}

TEST_F(DownloadTest, ClosingTheWindowMidTransferAbortsDeletesTheFileAndLeavesTheWallpaper) {
  // Qt needs its application object before any widget is made, so this has to come before the
  // view.
  test::OffscreenApplication();
  auto view = platform::CreateDownloadWindowView([this] { manager_.OnWindowClosed(); });
  // Swaps the fake window for the real one. Closing it reaches the manager through the callback
  // above, so the full way from a click to the abort is covered.
  manager_.Initialize({.wallpaper = &wallpaper_,
                       .shell = &shell_,
                       .https = https_.get(),
                       .window = view.get(),
                       .signer = ParseThumbprint(Publisher().thumbprint)});
  EXPECT_EQ(DownloadWindowWidget(), nullptr) << "made when first shown";

  const std::string body = RunnerBytes(2'000'000);
  PublishRunner("/slow", body, Publisher(), body);
  // About 245 chunks at 20 ms each take some five seconds, long enough to close the window while
  // data is still coming.
  Serve("/slow", Slow(body, 8'192, std::chrono::milliseconds(20)));
  const WallpaperInfo previous = ApplyPrevious();
  DebugLogCapture log;
  wallpaper_.SetWallpaper(LivePackage("Aurora", Url("/slow")));
  QWidget* window = nullptr;
  QProgressBar* progress = nullptr;
  ASSERT_TRUE(test::Eventually([&] {
    shell_.RunPosted();
    if ((window = DownloadWindowWidget()) == nullptr) return false;
    progress = window->findChild<QProgressBar*>();
    // Above zero means that at least one percent, 20,000 bytes, has arrived, so the close below
    // hits a transfer that is really under way.
    return progress != nullptr && progress->value() > 0;
  }));
  EXPECT_EQ(window->width(), 532);
  EXPECT_GE(window->height(), 142);
  EXPECT_GE(window->height(), window->minimumSizeHint().height()) << "the status line and Cancel fit";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->findChild<QLabel*>("title")->text(), "Tessary Runner");
  EXPECT_EQ(window->findChild<QLabel*>("text")->text(), "Version 2.3.1");
  // The percentage reached by now is not known in advance, so the label is compared with what the
  // bar itself shows.
  EXPECT_EQ(window->findChild<QLabel*>("status")->text(),
            QString::fromStdString(DownloadManager::ProgressStatus(progress->value())));

  // Closing is only a request: it asks the download to stop, and the window is hidden when that
  // has happened.
  window->close();
  EXPECT_TRUE(window->isVisible());  // until the download has stopped
  ASSERT_TRUE(test::Eventually([&] {
    shell_.RunPosted();
    return !window->isVisible();
  }));

  const auto lines = log.Lines();
  // Only the start of the line is compared, as the number of bytes received before the abort
  // differs from run to run.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Aborting download after "); }));
  EXPECT_TRUE(log.Contains("Download of runner failed.\n"));
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_FALSE(fs::exists(PartialDownloadPath(Target())));
  EXPECT_EQ(wallpaper_.CurrentWallpaper().path, previous.path);
  EXPECT_THAT(shell_.Messages(), IsEmpty());  // the user ended it: nothing to tell
}

TEST_F(DownloadTest, TheWindowSaysConnectingUntilTheFirstByteAndCancelDoesWhatClosingDoes) {
  test::OffscreenApplication();
  int closes = 0;
  // The callback only counts and does not reach the manager, so nothing reacts to a close and the
  // window's own behaviour can be seen.
  auto view = platform::CreateDownloadWindowView([&closes] { ++closes; });
  manager_.Initialize({.wallpaper = &wallpaper_, .shell = &shell_, .window = view.get(), .signer = std::nullopt});
  // Calls the window interface directly, without a download. It posts to the UI thread, so nothing
  // changes until RunPosted runs the work; SetProgress below behaves alike.
  manager_.Show("Tessary Runner", "Version 2.3.1");
  shell_.RunPosted();
  QWidget* window = DownloadWindowWidget();
  ASSERT_NE(window, nullptr);
  auto* status = window->findChild<QLabel*>("status");
  auto* cancel = window->findChild<QPushButton*>("cancel");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(status->text(), "Connecting…");
  manager_.SetProgress(42);
  shell_.RunPosted();
  EXPECT_EQ(status->text(), "Downloading… 42 %");
  EXPECT_EQ(window->findChild<QProgressBar*>()->value(), 42);

  cancel->click();
  // One click gives one report, through the same callback that closing the window uses.
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(window->isVisible());  // until the download has stopped
  // No download is running that would hide the window at its end, so the test does it.
  view->Hide();
}

TEST(ThumbprintTest, ParsesFortyHexDigitsOnly) {
  // Colons between the pairs are skipped and both letter cases are accepted. Forty digits make 20
  // bytes, so the last index is 19.
  const auto parsed = ParseThumbprint("00:11:22:33:44:55:66:77:88:99:aa:BB:cc:DD:ee:FF:01:23:45:67");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], 0x00);
  EXPECT_EQ((*parsed)[11], 0xBB);
  EXPECT_EQ((*parsed)[19], 0x67);
  // In turn: nothing, 4 digits, 39 digits, 41 digits, a last character that is not a hex digit,
  // and 40 good digits with a space among them. A thumbprint that is nearly right must give no
  // value rather than a shortened one.
  for (const char* bad : {"", "0011", "00112233445566778899AABBCCDDEEFF0123456", "00112233445566778899AABBCCDDEEFF012345678",
                          "00112233445566778899AABBCCDDEEFF0123456G", "0 0112233445566778899AABBCCDDEEFF01234567"}) {
    EXPECT_FALSE(ParseThumbprint(bad)) << bad;
  }
}

}  // namespace
}  // namespace quor
