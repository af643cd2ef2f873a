// The message protocol with a real controller behind it: what a running wallpaper (or
// anyone on the local port) may send, frame by frame. The controller's collaborators are
// the unit tests' fakes, the settings live in a private data folder, the library holds a
// live and an image package.
//
// Input: one frame's text per line, at most eight. "@lib@" in a line stands for the
// packages folder, so a path of the library can be named.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json_text.h"
#include "fakes/fakes.h"
#include "fuzz_support.h"
#include "net/message_handler.h"
#include "net/network_manager.h"
#include "settings/settings.h"
#include "stats/stats_reporter.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/library.h"
#include "wallpaper/wallpaper.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A connection that takes every byte and never has any to give.
class SinkConnection : public quor::platform::TcpConnection {
 public:
  quor::platform::IoResult Receive(std::span<char>) override { return {}; }
  quor::platform::IoResult Receive(std::span<char>, std::chrono::milliseconds) override { return {}; }
  quor::platform::IoResult Send(std::span<const char> data) override {
    return {static_cast<std::ptrdiff_t>(data.size()), 0};
  }
  int ShutdownSend() override { return 0; }
  void Abort() override {}
};

void WritePackages(const fs::path& root) {
  const auto write = [&](const std::string& key, const std::string& manifest) {
    fs::create_directories(root / key / "1.0");
    quor::fuzz::WriteFile(root / key / "1.0" / "manifest.json", manifest);
  };
  write("aurora", R"({"version":"1.4.0","mod":{"payload":{"wallpaper":[{"id":"live-aurora","name":"Aurora",)"
                  R"("dark":{"groups":[{"layers":[{"type":"live","unx":"aurora.win","runner":{"version":"2.3.1",)"
                  R"("download_url":{"linux":"https://cdn.example.com/linux/lw-runner"}}}]}]}}]}}})");
  write("meadow", R"({"version":"3","mod":{"payload":{"wallpaper":[{"id":"image-meadow","name":"Meadow",)"
                  R"("dark":{"groups":[{"layers":[{"type":"image","resource":"meadow.png"}]}]},)"
                  R"("light":{"groups":[{"layers":[{"type":"image","resource":"meadow-light.png"}]}]}}]}}})");
}

struct World {
  quor::test::FakeHttpsClient https;
  quor::StatsReporter stats{&https};  // never initialised: sends nothing
  quor::test::FakeBackground background;
  quor::test::FakeMedia media;
  quor::test::FakeConfigurator configurator;
  quor::test::FakeDownload download;
  quor::test::FakeLauncher launcher;
  quor::test::FakeDesktop desktop;
  quor::test::FakeShell shell;
  quor::NetworkManager network;
  quor::SubscriptionHub hub{[this](const std::string& text) { network.Broadcast(text); },
                            [](std::string_view) -> std::shared_ptr<quor::IProvider> {
                              return std::make_shared<quor::test::FakeProvider>(
                                  [] { return json{{"usage_pct", 1}}; }, 5ms);
                            }};
  quor::Wallpaper wallpaper;
  quor::NetworkManager::ClientPtr client =
      std::make_shared<quor::NetworkManager::Client>(std::make_unique<SinkConnection>(), 1);
  fs::path packages;

  World() {
    packages = quor::PackagesFolder();
    WritePackages(packages);
    wallpaper.Initialize({.background = &background,
                          .media = &media,
                          .configurator = &configurator,
                          .download = &download,
                          .launcher = &launcher,
                          .desktop = &desktop,
                          .shell = &shell,
                          .statistics = &stats,
                          .subscriptions = &hub,
                          .network = &network});
    // Any free port: only the handler is under test, but it needs the controller link.
    if (!network.Initialize(&wallpaper, 0) || !network.WaitUntilListening(10s)) {
      quor::fuzz::Fail("the server did not start");
    }
  }

  // Each input starts from the same state.
  void Reset() {
    wallpaper.Stop();
    hub.Reset();
    std::error_code error;
    fs::remove(quor::GetSettingsPath(), error);
    background.calls.clear();
    media.shown.clear();
    launcher.launches.clear();
    download.requests.clear();
    (void)shell.RunPosted();
  }
};

World& TheWorld() {
  // Kept for the whole run (its threads outlive any single input).
  static World* world = new World;
  return *world;
}

std::string WithLibrary(std::string_view line, const std::string& library) {
  std::string text(line);
  for (std::size_t at = text.find("@lib@"); at != std::string::npos; at = text.find("@lib@", at + library.size())) {
    text.replace(at, 5, library);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor::fuzz::PrivateHome();
  quor::fuzz::SilenceDiagnostics();
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  world.Reset();
  std::string_view input = quor::fuzz::AsText(data, size);
  const std::string library = world.packages.string();
  for (int frames = 0; frames < 8 && !input.empty(); ++frames) {
    const auto end = input.find('\n');
    const std::string text = WithLibrary(input.substr(0, end), library);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    quor::HandleMessage(world.network, world.client, text);
  }
  (void)world.shell.RunPosted();

  // Whatever the messages were, the settings we wrote must read back, and the connected
  // message must still be a message.
  std::error_code error;
  if (fs::exists(quor::GetSettingsPath(), error) && !quor::LoadSettings().is_object()) {
    quor::fuzz::Fail("the settings written while handling messages do not read back");
  }
  if (!quor::ParseOutsideJson(world.network.ConnectedMessage(), quor::TrailingText::Refuse, 1 << 20).ok()) {
    quor::fuzz::Fail("the connected message is not a JSON document");
  }
  return 0;
}
