#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/product.h"
#include "platform/debug_output.h"
#include "platform/system.h"

namespace quor::platform {

namespace {

bool XServerReachable() {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  const bool reachable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reachable;
}

// A program started by the session has nobody reading its standard error: where there is a
// screen, the message is shown in a box too, and the process ends once it is closed.
void ShowFatalMessageBox(std::string_view message) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string_view(platform) != "xcb") return;
  std::unique_ptr<QApplication> own;
  if (QCoreApplication::instance() == nullptr) {
    // Qt ends the process when it cannot reach the display: look first.
    if (!XServerReachable()) return;
    static int argc = 1;
    static char name[] = "quor-live-wallpaper";
    static char* argv[] = {name, nullptr};
    own = std::make_unique<QApplication>(argc, argv);
  } else if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr ||
             QGuiApplication::platformName() != "xcb" ||
             QThread::currentThread() != QCoreApplication::instance()->thread()) {
    return;  // widgets live on the UI thread of an X11 application only
  }
  QMessageBox box(QMessageBox::Critical, product::kName,
                  QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
  box.exec();
}

}  // namespace

void FatalAppExit(std::string_view message) { FatalAppExit(message, {}); }

void FatalAppExit(std::string_view message, std::string_view advice) {
  std::string line = std::string(product::kName) + ": " + std::string(message) + "\n";
  if (!advice.empty()) line += std::string(product::kName) + ": " + std::string(advice) + "\n";
  WriteDebugOutput(line, LogLevel::Fatal);
  ShowFatalMessageBox(message);
  ::_exit(1);
}

std::string_view PlatformName() { return "linux"; }

std::string_view RunnerExecutableName() { return "lw-runner"; }
std::string_view RunnerDownloadUrlKey() { return "linux"; }
std::filesystem::path RuntimeRunnerRelativePath() { return "linux/x64/Runner"; }
std::string_view StartWithSystemLabel() { return "Start on login"; }

}  // namespace quor::platform
