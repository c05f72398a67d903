/*
 * Runs the native window from the choice of a display to the shutdown. open_window settles the Qt
 * platform, creates the application, then keeps a DesktopWindow alive for as long as the event
 * loop runs. A stopping signal travels from the handler through a pipe to a notifier that ends the
 * loop, and is thrown as desktop::Interrupted once the window is gone. Page scripts reach the
 * window through the injected script, the web channel and FullscreenBridge, while OriginPage and
 * NewWindowPage decide where each main-frame navigation goes.
 */
#include "corvanthel/window/window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QShortcut>
#include <QWebEngineDownloadRequest>
#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanthel/desktop/browser.hpp"
#include "corvanthel/support/environment.hpp"
#include "corvanthel/window/desktop_window.hpp"

namespace corvanthel::window {
namespace fs = std::filesystem;

namespace {

// A stopping signal during the window phase (desktop::STOP_SIGNALS): the
// handler only writes the signal's number to a pipe, and the event loop,
// watching the pipe, closes the window.
int interrupt_pipe[2] = {-1, -1};
// Only write() is called because a signal handler may use nothing but async-signal-safe functions;
// Qt calls and allocation are not among them. The pipe is non-blocking, so a full one loses the
// byte instead of hanging the program.
extern "C" void on_window_interrupt(int signal_number) {
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t ignored = ::write(interrupt_pipe[1], &byte, 1);
}

// The launcher writes only its own few lines: the toolkit's debugging chatter
// is dropped, its warnings and errors are kept.
void drop_debug_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
  // F_GETFD fails when standard error is closed, and the message is then dropped.
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1) return;
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, (text + '\n').constData(), text.size() + 1);
}

// Qt ends the whole process when its platform cannot connect to a display.
// The plain case (no display named at all) is refused before Qt is asked; for
// a display that does not answer, Qt is given its offscreen platform as the
// last choice, and landing there is refused after the fact.
struct PlatformChoice {
  std::string platforms;  // for -platform; empty: Qt's own choice
  // True when ";offscreen" was added by choose_platform, so that open_window refuses only an
  // offscreen platform nobody asked for.
  bool offscreen_is_fallback = false;
};

// The engine's sandbox refuses to start for root and ends the whole process;
// unless it was switched off on purpose, say so before anything starts.
void check_engine_may_run() {
  if (::geteuid() != 0) return;
  if (support::is_set_and_not_empty("QTWEBENGINE_DISABLE_SANDBOX")) return;
  const char* flags = support::environment_variable("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags != nullptr && std::string(flags).find("--no-sandbox") != std::string::npos) return;
  throw std::runtime_error(
      "Le moteur web de la fenêtre refuse de fonctionner pour l'administrateur (root) ; lancez le programme "
      "en utilisateur ordinaire, ou avec --browser.");
}

// Qt tries the names of a semicolon-separated list in order. With QT_QPA_PLATFORM unset and
// DISPLAY set the result is "xcb;offscreen"; with "wayland;xcb" and either display named it is
// "wayland;xcb;offscreen". An unset variable counts as X alone, so a session that names only
// WAYLAND_DISPLAY is refused unless the variable mentions wayland.
PlatformChoice choose_platform() {
  const char* platform = support::environment_variable("QT_QPA_PLATFORM");
  const std::string chosen = platform != nullptr ? platform : "";
  const bool may_use_x = chosen.empty() || chosen.find("xcb") != std::string::npos;
  const bool may_use_wayland = chosen.find("wayland") != std::string::npos;
  if (!may_use_x && !may_use_wayland) return {};  // offscreen, eglfs...: asked for on purpose
  const bool has_x = support::is_set_and_not_empty("DISPLAY");
  const bool has_wayland = support::is_set_and_not_empty("WAYLAND_DISPLAY");
  if (!(may_use_x && has_x) && !(may_use_wayland && has_wayland)) {
    throw std::runtime_error("Aucun affichage disponible pour la fenêtre ; lancez le programme avec --browser.");
  }
  return {(chosen.empty() ? std::string("xcb") : chosen) + ";offscreen", true};
}

}  // namespace

bool truth_of(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      return false;
    case QJsonValue::Bool:
      return value.toBool();
    case QJsonValue::Double:
      return value.toDouble() != 0.0;
    case QJsonValue::String:
      return !value.toString().isEmpty();
    case QJsonValue::Array:
      return !value.toArray().isEmpty();
    case QJsonValue::Object:
      return !value.toObject().isEmpty();
  }
  return true;
}

// ---- FullscreenBridge ---------------------------------------------------------

FullscreenBridge::FullscreenBridge(desktop::FullscreenWindow& window, QObject* parent)
    : QObject(parent), fullscreen_(window) {}

// The parameter is a raw JSON value so that the page may pass any type. The returned bool goes
// back over the channel to the callback that resolves the page's promise.
bool FullscreenBridge::set_fullscreen(const QJsonValue& is_enabled) {
  return fullscreen_.set_fullscreen(truth_of(is_enabled));
}

// ---- pages ------------------------------------------------------------------------

bool is_same_origin(const QUrl& url, const QUrl& origin) {
  return url.scheme() == origin.scheme() && url.host() == origin.host() && url.port() == origin.port();
}

void open_in_system_browser(const QUrl& url) {
  if (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https")) return;
  desktop::detail::spawn(desktop::detail::browser_command(host_system::HostSystem::LINUX,
                                                          url.toString(QUrl::FullyEncoded).toStdString()));
}

OriginPage::OriginPage(QWebEngineProfile* profile, const QUrl& origin, QObject* parent)
    : QWebEnginePage(profile, parent), origin_(origin) {}

// Asked for subframes as well as for the page itself. Off the origin, only a link clicked in the
// main frame reaches the system browser; redirects, script navigations and foreign frames are just
// refused.
bool OriginPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_same_origin(url, origin_)) return true;
  if (is_main_frame && type == NavigationTypeLinkClicked) open_in_system_browser(url);
  return false;
}

// The engine loads the link's target into the returned page, which is how NewWindowPage learns the
// address. Its parent is this page, so it is freed with it even if no address ever comes.
QWebEnginePage* OriginPage::createWindow(WebWindowType) { return new NewWindowPage(profile(), this, origin_); }

NewWindowPage::NewWindowPage(QWebEngineProfile* profile, QWebEnginePage* opener, const QUrl& origin)
    : QWebEnginePage(profile, opener), opener_(opener), origin_(origin) {}

bool NewWindowPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // A subframe request leaves the page alive, still waiting for its main-frame address.
  if (!is_main_frame) return false;
  if (is_same_origin(url, origin_)) {
    opener_->setUrl(url);
  } else {
    open_in_system_browser(url);
  }
  // Deletion is put off to the event loop because the engine is still inside a call on this
  // object. Returning false keeps the address from loading here as well.
  deleteLater();
  return false;
}

// ---- DesktopWindow --------------------------------------------------------------

QString bridge_script() {
  // The client library comes first because the code appended to it uses its QWebChannel
  // constructor.
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (library.open(QIODevice::ReadOnly)) source = QString::fromUtf8(library.readAll());
  // The leading semicolon ends whatever statement the library's text may leave open. Without a
  // channel transport the function returns early and window.corvanthel stays undefined. The
  // channel connects asynchronously, so calls made before it is ready wait on the bridge promise;
  // undefined is sent as null because JSON has no undefined.
  source += QStringLiteral(R"JS(
;(function () {
  if (typeof qt === "undefined" || !qt.webChannelTransport) return;
  var bridge = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      resolve(channel.objects.corvanthel);
    });
  });
  Object.defineProperty(window, "corvanthel", {
    value: Object.freeze({
      set_fullscreen: function (isEnabled) {
        return bridge.then(function (object) {
          return new Promise(function (resolve) {
            object.set_fullscreen(isEnabled === undefined ? null : isEnabled, resolve);
          });
        });
      }
    }),
    writable: false,
    configurable: false
  });
})();
)JS");
  return source;
}

// The order matters: the profile exists before the page that uses it, the script and channel are
// in place before the first load, and setUrl comes last.
DesktopWindow::DesktopWindow(const QUrl& url, host_system::HostSystem system, const fs::path& data_directory) {
  setWindowTitle(QString::fromUtf8(std::string(desktop::APPLICATION_NAME).c_str()));
  resize(desktop::WINDOW_WIDTH, desktop::WINDOW_HEIGHT);
  setMinimumSize(desktop::WINDOW_MINIMUM_SIZE.first, desktop::WINDOW_MINIMUM_SIZE.second);
  if (system == host_system::HostSystem::LINUX) {
    setWindowIcon(QIcon(QString::fromStdString(desktop::window_icon().string())));
  }

  // A named profile is persistent (private mode off): cookies and local
  // storage survive restarts under the data directory, tied to the origin.
  const fs::path storage = data_directory / std::string(desktop::WEBVIEW_STORAGE_DIRECTORY_NAME);
  profile_ = new QWebEngineProfile(QStringLiteral("corvanthel"));
  profile_->setPersistentStoragePath(QString::fromStdString(storage.string()));
  profile_->setCachePath(QString::fromStdString((storage / "cache").string()));
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);

  QWebEngineScript script;
  script.setName(QStringLiteral("corvanthel-bridge"));
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is the one the page's own scripts run in; in an isolated world they would not
  // see window.corvanthel. setWebChannel below exposes its transport in that same world by
  // default.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile_->scripts()->insert(script);

  view_ = new QWebEngineView(this);
  auto* page = new OriginPage(profile_, url, view_);
  view_->setPage(page);
  channel_ = new QWebChannel(page);
  // The channel owns the bridge, the page owns the channel and the view owns the page, so deleting
  // the view frees them all.
  bridge_ = new FullscreenBridge(*this, channel_);
  // The name must match channel.objects.corvanthel in bridge_script. The object is registered
  // before the channel is attached, so a page that connects finds it.
  channel_->registerObject(QString::fromLatin1(BRIDGE_NAME), bridge_);
  page->setWebChannel(channel_);
  setCentralWidget(view_);

  // No toolbar: the usual keys move through the pages' history.
  new QShortcut(QKeySequence::Back, this, [this] { view_->back(); });
  new QShortcut(QKeySequence::Forward, this, [this] { view_->forward(); });
  new QShortcut(QKeySequence::Refresh, this, [this] { view_->reload(); });

  // A file the page hands over (an export) is saved where the user says.
  connect(profile_, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    const QString suggested = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
    const QString chosen = QFileDialog::getSaveFileName(this, QString::fromUtf8("Enregistrer le fichier"), suggested);
    if (chosen.isEmpty()) {
      download->cancel();
      return;
    }
    const QFileInfo target(chosen);
    // Directory and name have to be set before accept(), after which they can no longer change.
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
  });

  view_->setUrl(url);
}

// Left to the base class, the view would be destroyed only after this body, when the profile is
// already deleted. The profile was created without a parent, so it has to be deleted by hand.
DesktopWindow::~DesktopWindow() {
  // The page must go before its profile.
  delete view_;
  view_ = nullptr;
  delete profile_;
}

QWebEnginePage* DesktopWindow::page() const { return view_->page(); }

void DesktopWindow::toggle_fullscreen() {
  // The state is read from the window itself, so the toggle stays right when the window manager
  // has changed it.
  if (isFullScreen()) {
    showNormal();
  } else {
    showFullScreen();
  }
}

// ---- open_window ----------------------------------------------------------------

void open_window(const std::string& url, host_system::HostSystem system, const fs::path& data_directory) {
  PlatformChoice platform;
  if (system == host_system::HostSystem::LINUX) platform = choose_platform();
  qInstallMessageHandler(drop_debug_messages);
  // Qt WebEngine needs shared OpenGL contexts, and the attribute counts only if set before the
  // application object is created.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt keeps argc and argv for the application's life.
  std::vector<std::string> arguments{"corvanthel"};
  if (!platform.platforms.empty()) arguments.insert(arguments.end(), {"-platform", platform.platforms});
  std::vector<char*> argv;
  // argv points into the strings of arguments, so that vector must not change from here on. With
  // "xcb;offscreen" argc is 3, and the closing null is not counted.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  QApplication application(argc, argv.data());
  if (platform.offscreen_is_fallback && QGuiApplication::platformName() == QStringLiteral("offscreen")) {
    throw std::runtime_error("L'affichage ne répond pas ; lancez le programme avec --browser.");
  }
  if (system == host_system::HostSystem::LINUX) check_engine_may_run();
  QApplication::setApplicationName(QString::fromUtf8(std::string(desktop::APPLICATION_NAME).c_str()));

  // Non-blocking mode lets the read loop below stop once the pipe is empty, and close-on-exec
  // keeps both ends out of a browser started from here.
  if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  int stop_signal = 0;
  QSocketNotifier notifier(interrupt_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &application, [&] {
    unsigned char byte = 0;
    while (::read(interrupt_pipe[0], &byte, 1) > 0) {
      // The first signal is kept and later ones are only drained; 0 can mean "none" because no
      // signal has that number.
      if (stop_signal == 0) stop_signal = byte;
    }
    application.quit();
  });
  // The handler is installed only now that the pipe exists, since it writes to it.
  struct sigaction handler {};
  handler.sa_handler = on_window_interrupt;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  struct sigaction previous[std::size(desktop::STOP_SIGNALS)] {};
  for (std::size_t i = 0; i < std::size(desktop::STOP_SIGNALS); ++i) {
    ::sigaction(desktop::STOP_SIGNALS[i], &handler, &previous[i]);
  }

  {
    // The inner scope destroys the window while the application still exists and before
    // Interrupted can be thrown.
    DesktopWindow window(QUrl(QString::fromStdString(url)), system, data_directory);
    window.show();
    application.exec();
  }

  // The earlier handlers come back before the pipe is closed, so a late signal cannot make
  // on_window_interrupt write to a closed or reused descriptor.
  for (std::size_t i = 0; i < std::size(desktop::STOP_SIGNALS); ++i) {
    ::sigaction(desktop::STOP_SIGNALS[i], &previous[i], nullptr);
  }
  ::close(interrupt_pipe[0]);
  ::close(interrupt_pipe[1]);
  interrupt_pipe[0] = interrupt_pipe[1] = -1;
  if (stop_signal != 0) throw desktop::Interrupted(stop_signal);
}

}  // namespace corvanthel::window
