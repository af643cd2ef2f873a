// The shell on Qt: the event loop is the program's message loop; other threads hand work
// to it; the tray icon and its menu; ending on SIGTERM/SIGINT like "Exit".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QLinearGradient>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/debug_log.h"
#include "common/product.h"
#include "platform/application.h"
#include "platform/system.h"
#include "platform/linux/qt_style.h"
#include "platform/linux/xcb_reply.h"

namespace quor::platform {
namespace {

int terminationPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
  errno = saved;
}

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// The program's icon, drawn at each size a tray or title bar asks for, so it stays crisp from
// 16 px to HiDPI. The same drawing as the installed SVG (packaging/…QuorLiveWallpaper.svg),
// on its 128-unit grid: a screen with a sun over rolling hills.
void DrawProgramIcon(QPainter& painter, int size) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 128.0, size / 128.0);
  painter.setPen(Qt::NoPen);
  QLinearGradient sky(0, 16, 0, 112);
  sky.setColorAt(0, QColor(0x3a, 0x7b, 0xd5));
  sky.setColorAt(1, QColor(0x1b, 0x2b, 0x5e));
  painter.setBrush(sky);
  painter.drawRoundedRect(QRectF(8, 16, 112, 96), 16, 16);
  painter.setBrush(QColor(0xff, 0xd3, 0x6b));
  painter.drawEllipse(QPointF(86, 44), 12, 12);
  QPainterPath screen;
  screen.addRoundedRect(QRectF(8, 16, 112, 96), 16, 16);
  // A hill from the left edge at `left` over two curves to the right edge at `right`.
  const auto hill = [&](QPointF left, QPointF c1, QPointF p1, QPointF c2, QPointF right, QColor colour) {
    QPainterPath path;
    path.moveTo(left);
    path.quadTo(c1, p1);
    path.quadTo(c2, right);
    path.lineTo(120, 112);
    path.lineTo(8, 112);
    path.closeSubpath();
    painter.setBrush(colour);
    painter.drawPath(path.intersected(screen));
  };
  hill({8, 84}, {36, 56}, {66, 76}, {92, 92}, {120, 66}, QColor(0x6f, 0xc3, 0xf2));
  hill({8, 100}, {48, 80}, {84, 98}, {104, 108}, {120, 96}, QColor(0xe8, 0xf6, 0xff));
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64, 96, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    DrawProgramIcon(painter, size);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void Fill(QMenu& menu, const std::vector<MenuItem>& items) {
  QActionGroup* choices = nullptr;  // the current run of radio items
  for (const MenuItem& item : items) {
    if (!item.radio) choices = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        menu.addSeparator();
        break;
      case MenuItem::Kind::Submenu: {
        QMenu* sub = menu.addMenu(qt_style::MenuText(item.label));
        Fill(*sub, item.children);
        break;
      }
      case MenuItem::Kind::Command: {
        QAction* action = menu.addAction(qt_style::MenuText(item.label));
        // A disabled entry without a command is a line of information ("Active wallpaper:
        // …"): drawn normally, as such entries are meant to be, and choosing it does nothing.
        const bool information = item.state == MenuItemState::Disabled && item.command == 0;
        action->setData(item.command);
        action->setCheckable(item.checked || item.radio);
        action->setChecked(item.checked);
        action->setEnabled(item.state == MenuItemState::Enabled || information);
        if (item.radio) {
          if (choices == nullptr) choices = new QActionGroup(&menu);
          choices->addAction(action);  // exclusive: drawn with radio marks
        }
        break;
      }
    }
  }
}

// How often the tray's presence is checked: one round trip to the X server a second (and,
// while no tray exists, one to the session bus).
constexpr std::chrono::milliseconds kTrayCheckInterval{1000};
// How long a tray notice stays (Qt's default).
constexpr int kBalloonMs = 10000;
// A status-notifier watcher that does not answer within this long counts as absent.
constexpr int kNotifierQueryTimeoutMs = 500;

// Whether a tray host runs: an XEmbed system tray on the default screen (the owner of the
// selection "_NET_SYSTEM_TRAY_S<screen>", asked on a connection of its own so nothing here
// waits on Qt's), or a status-notifier watcher with a host registered on the session bus.
class TrayHostWatch {
 public:
  TrayHostWatch() {
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(connection_) != 0) return;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    selection_ = xcb::InternAtom(connection_, name.c_str());
  }
  ~TrayHostWatch() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool XEmbedTrayPresent() const {
    if (selection_ == XCB_ATOM_NONE || xcb_connection_has_error(connection_) != 0) return false;
    const xcb::Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    return reply && reply->owner != XCB_WINDOW_NONE;
  }

  // The same test Qt makes, once per process, when the first tray icon is created to choose
  // a status-notifier icon over an XEmbed one.
  static bool StatusNotifierHostPresent() {
    static const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    if (!bus.interface()->isServiceRegistered(kWatcher).value()) return false;
    QDBusMessage query = QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
    query << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage answer = bus.call(query, QDBus::Block, kNotifierQueryTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return false;
    return answer.arguments().first().value<QDBusVariant>().variant().toBool();
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
};

class QtApplication final : public Application {
 public:
  // `platform`: Qt's platform plug-in to use, or null for Qt's own choice.
  explicit QtApplication(const char* platform) {
    // Qt reads options such as -platform from the command line; the program has none.
    static int argc = 1;
    static char name[] = "quor-live-wallpaper";
    static char option[] = "-platform";
    static std::string chosen;
    static char* argv[] = {name, nullptr, nullptr, nullptr};
    if (platform != nullptr) {
      chosen = platform;
      argv[1] = option;
      argv[2] = chosen.data();
      argc = 3;
    }
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Quor Live Wallpaper");
    // Ties our windows to the installed launcher and its icon on desktops that match them.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.tarvane.QuorLiveWallpaper"));
    QApplication::setWindowIcon(ProgramIcon());  // every window's title bar and taskbar entry
    context_ = std::make_unique<QObject>();

    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      notifier_ = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] {
        char drain[16];
        while (::read(terminationPipe[0], drain, sizeof drain) > 0) {
        }
        if (terminate_) terminate_();
      });
      struct sigaction action {};
      action.sa_handler = OnTerminationSignal;
      ::sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGTERM, &action, nullptr);
      ::sigaction(SIGINT, &action, nullptr);
      ::sigaction(SIGHUP, &action, nullptr);
    }
  }

  ~QtApplication() override {
    RemoveTrayIcon();
    notifier_.reset();
    context_.reset();
    app_.reset();
  }

  void Post(std::function<void()> task) override {
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
  }

  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    Post([this, delay, task = std::move(task)]() mutable {
      QTimer::singleShot(delay, context_.get(), std::move(task));
    });
  }

  void ShowMessage(std::string text, std::string caption, MessageIcon icon) override {
    Post([this, text = std::move(text), caption = std::move(caption), icon] {
      // One box per message at a time: fifty requests for a broken file are one message
      // for the user, not fifty windows.
      auto key = std::make_pair(caption, text);
      if (!openMessages_.insert(key).second) return;
      qt_style::ApplyDesktopLook();
      auto* box = new QMessageBox(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                                  Text(caption), Text(text));
      box->setAttribute(Qt::WA_DeleteOnClose);
      QObject::connect(box, &QDialog::finished, context_.get(),
                       [this, key = std::move(key)] { openMessages_.erase(key); });
      box->show();
    });
  }

  int Run() override { return QApplication::exec(); }

  void Quit(int code) override { QApplication::exit(code); }

  void ShowTrayIcon(const std::string& tooltip, std::function<void(bool)> inTray) override {
    // Qt chooses between a status-notifier icon and an XEmbed one once per process, when the
    // first icon is made, and cannot switch later: made before any tray exists, the icon
    // would never reach a status-notifier-only tray that starts later. So the icon is made
    // when a tray host first exists. From then on Qt docks it again after an XEmbed tray
    // restarts, and a status-notifier icon registers again with a restarted watcher; what
    // Qt does not say is when the icon went in: that is watched here, for the welcome
    // balloon and the log.
    tooltip_ = Text(tooltip);
    inTray_ = std::move(inTray);
    trayWatch_ = std::make_unique<TrayHostWatch>();
    trayPresent_ = MakeTrayIconIfAHostExists();
    if (inTray_) inTray_(trayPresent_);
    trayTimer_ = std::make_unique<QTimer>();
    trayTimer_->setInterval(kTrayCheckInterval);
    QObject::connect(trayTimer_.get(), &QTimer::timeout, context_.get(), [this] {
      const bool now = tray_ ? notifierIcon_ || trayWatch_->XEmbedTrayPresent() : MakeTrayIconIfAHostExists();
      if (now == trayPresent_) return;
      trayPresent_ = now;
      if (inTray_) inTray_(now);
    });
    trayTimer_->start();
  }

  void ShowBalloon(const std::string& title, const std::string& text) override {
    if (!tray_) return;
    // With the program's own icon: given a stock one, a status-notifier tray shows that in
    // place of ours while the notice lasts.
    if (!notifierIcon_ || NotificationServicePresent()) {
      tray_->showMessage(Text(title), Text(text), tray_->icon(), kBalloonMs);
      return;
    }
    // A status-notifier icon's notices go through the desktop's notification service; with
    // none, the user would see nothing: a small window of our own says it instead.
    qt_style::ApplyDesktopLook();
    auto* notice = new QMessageBox(QMessageBox::Information, Text(title), Text(text), QMessageBox::Ok);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setWindowIcon(ProgramIcon());
    notice->setModal(false);
    notice->show();
  }

  static bool NotificationServicePresent() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
  }

  void RemoveTrayIcon() override {
    trayTimer_.reset();
    inTray_ = nullptr;
    trayWatch_.reset();
    if (!tray_) return;
    tray_->hide();
    tray_.reset();
  }

  void SetTrayMenu(std::function<TrayMenu()> build, std::function<void(int, const TrayMenu&)> chosen) override {
    buildMenu_ = std::move(build);
    menuChosen_ = std::move(chosen);
  }

  void OpenPage(const std::string& address) override {
    if (QDesktopServices::openUrl(QUrl(Text(address)))) return;
    // No web browser (or no handler for the address): a choice that does nothing would look
    // broken; the address lets the user open it elsewhere.
    WarningLog("Couldn't open a web browser for " + address + "\n");
    ShowMessage("No web browser could be opened for this page. Open this address yourself:\n\n" + address,
                product::kName, MessageIcon::Information);
  }

  std::optional<std::filesystem::path> ChooseFile(const std::string& title,
                                                  const std::vector<FileFilter>& filters) override {
    QStringList entries;
    for (const FileFilter& filter : filters) {
      QStringList patterns;
      for (const std::string& pattern : filter.patterns) patterns << Text(pattern);
      entries << Text(filter.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    // The desktop's own dialog where the platform theme has one; Qt's own otherwise, opened
    // large enough to show the names and the whole filter.
    qt_style::ApplyDesktopLook();
    QFileDialog dialog(nullptr, Text(title), QDir::homePath(), entries.join(QStringLiteral(";;")));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowIcon(ProgramIcon());
    dialog.resize(900, 560);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = dialog.selectedFiles().first();
    if (chosen.isEmpty()) return std::nullopt;
    const QByteArray bytes = QFile::encodeName(chosen);  // the file system's own bytes
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  }

  void SetTerminationHandler(std::function<void()> handler) override { terminate_ = std::move(handler); }

 private:
  // A status-notifier icon (the host is there when it is made) holds its place from then on;
  // an XEmbed one is followed through the tray's selection owner.
  bool MakeTrayIconIfAHostExists() {
    const bool notifier = TrayHostWatch::StatusNotifierHostPresent();
    if (!notifier && !trayWatch_->XEmbedTrayPresent()) return false;
    notifierIcon_ = notifier;
    tray_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
    tray_->setToolTip(tooltip_);
    if (notifier && QGuiApplication::platformName() == QLatin1String("wayland")) {
      // On Wayland a menu of ours cannot pop up where no window of ours has focus (it would
      // be an ordinary window of the layout): the menu is handed to the host over D-Bus
      // (dbusmenu), which draws it itself, filled afresh each time it is about to show.
      exportedMenu_ = std::make_unique<QMenu>();
      QObject::connect(exportedMenu_.get(), &QMenu::aboutToShow, context_.get(), [this] { RefillExportedMenu(); });
      QObject::connect(exportedMenu_.get(), &QMenu::triggered, context_.get(), [this](QAction* action) {
        if (menuChosen_ && action != nullptr && action->data().toInt() != 0) menuChosen_(action->data().toInt(), exportedModel_);
      });
      RefillExportedMenu();
      tray_->setContextMenu(exportedMenu_.get());
    }
    // Queued: the host's call that activated the icon is answered before a menu runs.
    QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, context_.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
          if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) OpenMenu();
        },
        Qt::QueuedConnection);
    tray_->show();
    return true;
  }

  void RefillExportedMenu() {
    if (!buildMenu_ || !exportedMenu_) return;
    exportedModel_ = buildMenu_();
    exportedMenu_->clear();
    Fill(*exportedMenu_, exportedModel_.items);
  }

  void OpenMenu() {
    if (!buildMenu_ || menuOpen_) return;
    menuOpen_ = true;
    const TrayMenu model = buildMenu_();
    qt_style::ApplyDesktopLook();
    QMenu menu;
    Fill(menu, model.items);
    if (exportedMenu_) {
      // A host that draws no menus (swaybar) only activates the icon: the menu comes as a
      // small window of its own, of fixed size so that tiling compositors float it.
      menu.setWindowFlags(Qt::Dialog);
      menu.setWindowTitle(QString::fromStdString(std::string(product::kName)));
      menu.setFixedSize(menu.sizeHint());
    }
    QAction* picked = menu.exec(QCursor::pos());
    menuOpen_ = false;
    if (menuChosen_) menuChosen_(picked != nullptr ? picked->data().toInt() : 0, model);
  }

  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QObject> context_;  // receiver of posted work, on the UI thread
  std::unique_ptr<QSocketNotifier> notifier_;
  // The menu a status-notifier host draws (Wayland) and what it was filled from: declared
  // before the icon, so the icon that refers to it goes first.
  std::unique_ptr<QMenu> exportedMenu_;
  TrayMenu exportedModel_;
  std::unique_ptr<QSystemTrayIcon> tray_;  // made once a tray host exists
  QString tooltip_;
  bool notifierIcon_ = false;  // Qt made it a status-notifier icon
  std::unique_ptr<TrayHostWatch> trayWatch_;
  std::unique_ptr<QTimer> trayTimer_;
  std::function<void(bool)> inTray_;
  bool trayPresent_ = false;
  std::function<TrayMenu()> buildMenu_;
  std::function<void(int, const TrayMenu&)> menuChosen_;
  std::function<void()> terminate_;
  bool menuOpen_ = false;
  std::set<std::pair<std::string, std::string>> openMessages_;  // caption and text of open boxes; UI thread
};

// A Wayland compositor answers at WAYLAND_DISPLAY (only a set variable counts: a session
// that names none is not a Wayland one).
bool WaylandReachable() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || *wayland == '\0') return false;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return false;
  wl_display_disconnect(display);
  return true;
}

// Qt's Wayland platform plug-in (Debian's qt6-wayland) is installed.
bool QtWaylandInstalled() {
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland-*.so")}, QDir::Files).isEmpty();
}

// What a user without a reachable X server needs to hear besides the fatal message.
std::string MissingDisplayAdvice(bool waylandReachable) {
  const char* display = std::getenv("DISPLAY");
  const bool hasDisplay = display != nullptr && *display != '\0';
  if (waylandReachable) {
    return "This is a Wayland session, but Qt's Wayland platform plug-in is not installed (Debian: qt6-wayland), "
           "and XWayland is not available either.";
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!hasDisplay && wayland != nullptr && *wayland != '\0') {
    return "No Wayland compositor answers at WAYLAND_DISPLAY \"" + std::string(wayland).substr(0, 200) +
           "\", and DISPLAY is not set: start the program from within your desktop session.";
  }
  if (!hasDisplay) {
    return "No X display: DISPLAY is not set. Start the program from within your X11 desktop session.";
  }
  return "The X display \"" + std::string(display) +
         "\" cannot be reached: check that the X server runs and that this user may connect to it (xauth).";
}

}  // namespace

std::unique_ptr<Application> CreateApplication() {
  // The user's QT_QPA_PLATFORM is respected. Otherwise a Wayland session gets Qt's Wayland
  // platform, as the desktop layer does: Debian's Qt picks xcb unless XDG_SESSION_TYPE says
  // wayland, and without XWayland that is no platform at all.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool userChose = platform != nullptr && *platform != '\0';
  const bool wayland = !userChose && WaylandReachable();
  if (wayland && QtWaylandInstalled()) return std::make_unique<QtApplication>("wayland");
  // Without its X server Qt aborts, which would read as a crash: the desktop layer cannot be
  // set up either, so this is that fatal exit.
  if (!userChose || std::string_view(platform) == "xcb") {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!reachable) FatalAppExit("Couldn't setup wallpaper worker!", MissingDisplayAdvice(wayland));
    if (wayland) WarningLog("Qt's Wayland platform plug-in is not installed (qt6-wayland): windows and menus use XWayland.\n");
  }
  return std::make_unique<QtApplication>(nullptr);
}

// The file system's bytes, as the command line gives them.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace quor::platform
