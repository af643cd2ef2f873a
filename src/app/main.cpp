// Program entry: start-up in a fixed order, the event loop, and shutdown in a fixed order.
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "crash/crash_reporter.h"
#include "app/command_line.h"
#include "app/first_run.h"
#include "app/own_wallpapers.h"
#include "app/rotation.h"
#include "app/remote_commands.h"
#include "app/tray_menu.h"
#include "configurator/config_window.h"
#include "common/debug_log.h"
#include "common/product.h"
#include "download/download_manager.h"
#include "net/command_messages.h"
#include "net/network_manager.h"
#include "platform/application.h"
#include "platform/autostart.h"
#include "platform/config_window.h"
#include "platform/descriptors.h"
#include "platform/desktop.h"
#include "platform/download_window.h"
#include "platform/https_client.h"
#include "platform/single_instance.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/system_state.h"
#include "quor/build_config.h"
#include "settings/settings.h"
#include "stats/stats_reporter.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/background_window.h"
#include "wallpaper/media.h"
#include "wallpaper/occlusion.h"
#include "wallpaper/pause_watch.h"
#include "wallpaper/wallpaper.h"

namespace {

constexpr auto kNoTrayAdviceDelay = std::chrono::seconds(10);
constexpr auto kRotationTick = std::chrono::seconds(5);  // how often the rotation's clock looks
constexpr const char* kNoTrayAdvice =
    "This desktop has no system tray, so the program runs without its icon. It keeps showing your wallpaper; "
    "change it from a terminal:\n\n"
    "  quor-live-wallpaper --set FILE    show a picture, video or live wallpaper\n"
    "  quor-live-wallpaper --next / --previous / --pause / --resume / --clear / --quit\n\n"
    "On GNOME, a status-notifier (AppIndicator) extension brings the icon and its menu.";

std::filesystem::path EnvPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// The pinned signer of downloaded runners: the build's, unless the environment names another.
std::optional<quor::platform::Thumbprint> RunnerSigner() {
  const char* value = std::getenv("QUOR_RUNNER_SIGNER_THUMBPRINT");
  const auto signer = quor::ParseThumbprint(value != nullptr ? value : quor::build::kRunnerSignerThumbprint);
  if (!signer) quor::DebugLog("No runner signer is pinned: downloaded runners will not be trusted\n");
  return signer;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quor;
  using namespace std::chrono_literals;
  // Before anything else: help and version touch nothing, requests go to the running
  // instance; arguments that are not ours are ignored.
  const CommandLine command = ParseCommandLine(platform::ProgramArguments(argc, argv));
  if (const auto code = RunCommandLine(command, std::cout, std::cerr, NetworkManager::kPort)) return *code;

  platform::RaiseDescriptorLimit();  // room for local clients beside everything else
  platform::ReturnLargeBlocksToTheSystem();  // what a client's large frame took goes back

  // Crash reporting first, so everything after it is covered.
  auto https = platform::CreateHttpsClient({.userAgent = product::kUserAgent, .extraCaFile = {}});
  CrashReporter& crash = CrashReporter::Instance();
  crash.SetExtra("app_state", "Initializing");
  crash.SetExtra("wallpaper", "Not set");
  crash.SetExtra("systray_icon", "Not clicked");
  const std::filesystem::path dataFolder = GetAppDataFolder();
  // Inside the data folder: a program started by the session has no useful current folder.
  crash.Initialize({.dsn = build::kCrashReportDsn,
                    .databasePath = dataFolder / ".crashes",
                    .release = product::kRelease,
                    .https = https.get()});

  // The objects of the run.
  auto application = platform::CreateApplication();
  // A change that cannot be saved is lost at exit: the user hears of it once.
  SetSettingsSaveFailedHandler([&application](const std::string& text) {
    application->ShowMessage(text, product::kName, platform::MessageIcon::Error);
  });
  std::unique_ptr<platform::Desktop> desktop;  // before the controller, which it outlives
  Wallpaper wallpaper;
  StatsReporter stats(https.get());
  NetworkManager& network = NetworkManager::Instance();
  SubscriptionHub hub([&network](const std::string& text) { network.Broadcast(text); });
  auto configView = platform::CreateConfigWindowView();
  ConfigWindow configWindow(wallpaper, *configView, application.get());
  DownloadManager downloads;
  auto downloadWindow = platform::CreateDownloadWindowView([&downloads] { downloads.OnWindowClosed(); });
  // Runners come from their publisher's server; a private server with its own authority
  // and signer (development, tests) is named in the environment.
  auto downloadHttps = platform::CreateHttpsClient({.userAgent = product::kUserAgent, .extraCaFile = EnvPath("QUOR_EXTRA_CA_FILE")});

  // The newest instance wins; the old one must have let go of the server's port first.
  const auto marker = platform::BecomeTheInstance(dataFolder / "instance.lock", 5s);
  // Only the instance that owns the folder may sweep what a killed save left there.
  RemoveStaleSettingsFiles();
  RemoveInterruptedOwnWallpapers();

  const bool firstRun = RunFirstRunStep([] { platform::EnableAutostart(); });
  stats.Initialize(build::kStatsBaseUrl, EnsureUserId());

  desktop = platform::OpenDesktop();
  if (!desktop) platform::FatalAppExit("Couldn't setup wallpaper worker!");
  BackgroundWindow background(*desktop);
  background.Create();
  MediaPlayer media(*desktop, application.get(), dataFolder / "Temp videos");
  SystemPicture systemPicture(*desktop, application.get());

  downloads.Initialize({.wallpaper = &wallpaper,
                        .shell = application.get(),
                        .https = downloadHttps.get(),
                        .window = downloadWindow.get(),
                        .signer = RunnerSigner()});
  wallpaper.Initialize({.background = &background,
                        .media = &media,
                        .systemPicture = &systemPicture,
                        .configurator = &configWindow,
                        .download = &downloads,
                        .desktop = desktop.get(),
                        .shell = application.get(),
                        .statistics = &stats,
                        .subscriptions = &hub,
                        .network = &network});
  OpenAtStart(wallpaper, command, std::cerr, application.get());
  // Files handed over by the tray and the command line are copied here; stopped (a copy
  // cancelled) before the controller stops.
  OwnWallpaperWorker ownWallpapers(wallpaper, [&](const std::string& text) {
    DebugLog(text + "\n");
    application->Post([&application, text] { application->ShowBalloon(product::kName, text); });
  });

  // Battery, listed programs, fullscreen applications and a blanked screen pause the
  // wallpaper (the tray and
  // --pause too, through the controller). The rules are read again only when the settings file changed.
  struct RulesRead {
    std::filesystem::file_time_type stamp{};
    PauseRules rules;
    bool done = false;
  } rulesRead;  // the watch's thread alone uses it
  auto pauseWatch = std::make_unique<PauseWatch>(
      PauseWatch::Sources{.rules =
                              [&rulesRead] {
                                std::error_code error;
                                const auto stamp = std::filesystem::last_write_time(GetSettingsPath(), error);
                                if (!rulesRead.done || stamp != rulesRead.stamp) {
                                  const auto document = TryLoadSettings();
                                  rulesRead = {stamp, PauseRules::FromSettings(document.value_or(nlohmann::json())), true};
                                }
                                return rulesRead.rules;
                              },
                          .onBattery = [] { return platform::OnBatteryPower(); },
                          .programs = [] { return platform::RunningProgramNames(); },
                          .fullscreen =
                              [&desktop, &wallpaper](bool anyMonitor) {
                                if (wallpaper.CurrentWallpaper().path.empty()) return false;
                                return FullscreenCovers(wallpaper.GetDisplayMode(), desktop->Monitors(),
                                                        desktop->WindowsTopFirst(), anyMonitor);
                              },
                          .blanked = [&desktop] { return desktop->ScreenBlanked(); }},
      [&wallpaper](PauseCause cause, bool on) { wallpaper.SetPaused(cause, on); });

  bool exiting = false;
  const auto exit = [&] {
    if (exiting) return;
    exiting = true;
    application->RemoveTrayIcon();
    application->Quit(0);
  };
  const TrayActions actions{
      .openPage = [&](const std::string& address) { application->OpenPage(address); },
      .showConfigurator = [&] { configWindow.Show(); },
      .exit = exit,
      .isStartWithSystemEnabled = [] { return platform::IsAutostartEnabled(); },
      .enableStartWithSystem = [] { return platform::EnableAutostart(); },
      .disableStartWithSystem = [] { return platform::DisableAutostart(); },
      .setSystemPicture = [&](const std::filesystem::path& image) { systemPicture.SetFromTray(image); },
      .chooseFile = [&] {
        return application->ChooseFile("Add a wallpaper from a file",
                                       {{"Pictures and videos", OwnWallpaperFilePatterns()}, {"All files", {"*"}}});
      },
      .openFile = [&](const std::filesystem::path& file) {
        ownWallpapers.Open(file, [&application, file](const OpenResult& opened) {
          if (opened.ok || opened.told || opened.quiet) return;
          application->ShowMessage(OpenFailureMessage(opened, file), product::kName, platform::MessageIcon::Error);
        });
      },
      .showError = [&](const std::string& text) {
        application->ShowMessage(text, product::kName, platform::MessageIcon::Error);
      },
  };
  application->SetTrayMenu(
      [&] { return BuildTrayMenu(ReadTrayMenuState(wallpaper, platform::IsAutostartEnabled())); },
      [&](int command, const TrayMenu& menu) {
        if (!exiting) HandleTrayCommand(command, menu, wallpaper, &stats, actions);
      });
  TrayPresence trayPresence(firstRun ? std::function<void()>([&] {
    application->ShowBalloon("Change wallpaper", "Click the icon down here to change the wallpaper");
  }) : nullptr);
  application->ShowTrayIcon(product::kName, [&](bool inTray) { trayPresence.Update(inTray); });
  if (firstRun) {
    // A desktop without any tray (GNOME without a status-notifier extension): the new user
    // hears once how to reach the program, once a panel has had time to come.
    application->PostDelayed(kNoTrayAdviceDelay, [&] {
      if (!trayPresence.InTray()) application->ShowMessage(kNoTrayAdvice, product::kName, platform::MessageIcon::Information);
    });
  }
  application->SetTerminationHandler(exit);

  RemoteCommands requests(wallpaper, [&] { application->Post(exit); }, &ownWallpapers);
  SetCommandHandler([&](std::string_view type, const nlohmann::json& value) { return requests.Handle(type, value); });
  // Another program on our port: the user hears of it once; the server keeps trying.
  network.SetPortTakenHandler([&application](const std::string& text) {
    application->ShowMessage(text, product::kName, platform::MessageIcon::Error);
  });
  network.Initialize(&wallpaper);

  WallpaperRotation rotation(*application, wallpaper, kRotationTick);
  rotation.Start();

  crash.SetExtra("app_state", "Running");
  stats.SendEvent("started", nlohmann::json::object());

  const int code = application->Run();

  crash.SetExtra("app_state", "Stopping");
  downloads.Shutdown();
  rotation.Stop();
  ownWallpapers.Stop();  // a copy under way is cancelled, and answered as such
  pauseWatch.reset();
  wallpaper.Stop();
  network.Finalize();
  SetCommandHandler(nullptr);
  SetSettingsSaveFailedHandler(nullptr);
  crash.Close();
  application->RemoveTrayIcon();
  background.Destroy();
  return code;
}
