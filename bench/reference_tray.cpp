// The yardstick for start-up and memory: the least a Qt tray program does (an application,
// a tray icon with a small menu, the event loop). It prints "loop" once its event loop runs.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  QPixmap pixels(32, 32);
  pixels.fill(Qt::darkCyan);
  QSystemTrayIcon icon{QIcon(pixels)};
  QMenu menu;
  menu.addAction("Settings");
  QObject::connect(menu.addAction("Quit"), &QAction::triggered, &application, &QApplication::quit);
  icon.setContextMenu(&menu);
  icon.setToolTip("Reference tray");
  icon.show();
  QTimer::singleShot(0, [] {
    std::puts("loop");
    std::fflush(stdout);
  });
  return application.exec();
}
