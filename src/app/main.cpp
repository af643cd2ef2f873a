// Program entry. For now it performs the start-up steps that exist (crash reporting, the
// first-run and user-identity steps, the statistics reporter) and ends; the tray and the
// wallpaper host join it as they are built.
#include "app/crash_reporter.h"
#include "app/first_run.h"
#include "common/debug_log.h"
#include "common/product.h"
#include "common/text.h"
#include "platform/autostart.h"
#include "platform/https_client.h"
#include "quor/build_config.h"
#include "settings/settings.h"
#include "stats/stats_reporter.h"

int main(int /*argc*/, char** /*argv: the program takes no arguments*/) {
  using namespace quor;

  auto https = platform::CreateHttpsClient({.userAgent = product::kUserAgent, .extraCaFile = {}});

  CrashReporter& crash = CrashReporter::Instance();
  crash.SetExtra("app_state", "Initializing");
  crash.SetExtra("wallpaper", "Not set");
  crash.SetExtra("systray_icon", "Not clicked");
  // Relative to the data folder: a program started by the session has no useful
  // current directory.
  crash.Initialize({.dsn = build::kCrashReportDsn,
                    .databasePath = GetAppDataFolder() / ".crashes",
                    .release = product::kRelease,
                    .https = https.get()});

  StatsReporter stats(https.get());

  const bool firstRun = RunFirstRunStep([] { platform::EnableAutostart(); });
  const std::string userId = EnsureUserId();
  stats.Initialize(build::kStatsBaseUrl, userId);

  DebugLogF("Settings ready in {} ({})\n", PathToUtf8(GetSettingsPath()),
            firstRun ? "first run" : "started before");

  crash.SetExtra("app_state", "Stopping");
  crash.Close();
  return 0;
}
