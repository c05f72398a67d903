// The pieces of the native window, for open_window and for the tests that
// drive a real window: the fullscreen bridge the page calls through
// QWebChannel, the page that stays on the server's own origin, and the main
// window that puts them together. All of them live on the Qt main thread.
//
// The page's script reaches the bridge as
//
//     window.corvanthel.set_fullscreen(true)   // a Promise of the new state
//
// which the window defines in every page of its own origin before the page's
// scripts run. In the system browser (--browser) window.corvanthel is
// undefined, and the page keeps to its own fullscreen request.
#pragma once

#include <QJsonValue>
#include <QMainWindow>
#include <QObject>
#include <QUrl>
#include <QWebEnginePage>

#include <filesystem>
#include <memory>
#include <string>

#include "corvanthel/desktop/fullscreen.hpp"
#include "corvanthel/desktop/window_settings.hpp"
#include "corvanthel/host_system.hpp"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace corvanthel::window {

// The name of the bridge object on the channel and of the page's global.
inline constexpr const char* BRIDGE_NAME = "corvanthel";

// The truth of a value from the page's script: null, false, 0, "", [] and {}
// are false, anything else true (the text "false" included).
bool truth_of(const QJsonValue& value);

// The one object on the channel: it carries set_fullscreen and nothing of its
// own besides what every QObject has.
class FullscreenBridge : public QObject {
  Q_OBJECT
 public:
  FullscreenBridge(desktop::FullscreenWindow& window, QObject* parent = nullptr);

  Q_INVOKABLE bool set_fullscreen(const QJsonValue& is_enabled);

  const desktop::WindowFullscreen& state() const { return fullscreen_; }

 private:
  desktop::WindowFullscreen fullscreen_;
};

// Whether two addresses share scheme, host and port.
bool is_same_origin(const QUrl& url, const QUrl& origin);
// Opens an http or https address in the system browser; others are ignored.
void open_in_system_browser(const QUrl& url);

// Keeps the view on the server's origin: the engine lags behind on security
// fixes, so it shows only our own pages. A link the user follows elsewhere
// goes to the system browser; a link meant for a new window opens in this
// view when it is ours, in the system browser otherwise.
class OriginPage : public QWebEnginePage {
  Q_OBJECT
 public:
  OriginPage(QWebEngineProfile* profile, const QUrl& origin, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QUrl origin_;
};

// The page handed out for a link meant for a new window: it never shows
// anything, it only sends the first address it is given where it belongs,
// then goes away.
class NewWindowPage : public QWebEnginePage {
  Q_OBJECT
 public:
  NewWindowPage(QWebEngineProfile* profile, QWebEnginePage* opener, const QUrl& origin);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  QWebEnginePage* opener_;
  QUrl origin_;
};

class DesktopWindow : public QMainWindow, public desktop::FullscreenWindow {
  Q_OBJECT
 public:
  DesktopWindow(const QUrl& url, host_system::HostSystem system, const std::filesystem::path& data_directory);
  ~DesktopWindow() override;

  void toggle_fullscreen() override;

  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const;
  QWebEngineProfile* profile() const { return profile_; }
  FullscreenBridge* bridge() const { return bridge_; }

 private:
  QWebEngineProfile* profile_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  FullscreenBridge* bridge_;
};

// The script defined in every page before its own: the channel's client
// library and window.corvanthel.
QString bridge_script();

}  // namespace corvanthel::window
