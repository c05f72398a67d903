// The real window on the served index page, under a virtual X server: it
// renders the page (checked on a screenshot), keeps its storage under the
// data directory, and the page's script switches fullscreen through the
// bridge. Skipped, saying why, only where no X server can start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QScreen>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../scoped_environment.hpp"
#include "../storage/temporary_directory.hpp"
#include "corvanthel/desktop.hpp"
#include "corvanthel/window/desktop_window.hpp"

// Handed to posix_spawnp so that Xvfb inherits this process's environment.
extern char** environ;

namespace desktop = corvanthel::desktop;
namespace window = corvanthel::window;
namespace fs = std::filesystem;
using corvanthel::host_system::HostSystem;
using corvanthel::testing::ScopedEnvironment;
using corvanthel::testing::TemporaryDirectory;

namespace {

// Xvfb on a display number of its own choosing (-displayfd), stopped with the
// object.
class VirtualDisplay {
 public:
  // Starts Xvfb and waits for it to write its display number to the pipe. Problems are recorded in
  // failure_ instead of thrown, so the test can skip with a reason. Xvfb inherits the write end,
  // while the read end is marked close-on-exec to stay in this process.
  VirtualDisplay() {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      failure_ = "pipe";
      return;
    }
    ::fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
    const std::string fd_text = std::to_string(pipe_ends[1]);
    std::vector<std::string> arguments{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1600x1000x24",
                                       "-nolisten", "tcp", "-noreset"};
    // The pointers refer to the strings in arguments, which must stay unchanged until the spawn;
    // the list ends with a null pointer as exec requires.
    std::vector<char*> argv;
    for (std::string& part : arguments) argv.push_back(part.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int result = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (result != 0) {
      ::close(pipe_ends[0]);
      // After a failed spawn the pid has no defined value, so it is reset to keep the destructor
      // from signalling some other process.
      pid_ = -1;
      failure_ = "Xvfb cannot be started (is the xvfb package installed?)";
      return;
    }
    std::string number;
    pollfd watched{pipe_ends[0], POLLIN, 0};
    // The number may arrive in several reads, so they are collected up to the newline. The 10 s
    // limit applies to each poll.
    while (::poll(&watched, 1, 10000) > 0) {
      char chunk[32];
      const ssize_t got = ::read(pipe_ends[0], chunk, sizeof chunk);
      // The parent has closed its own write end, so if Xvfb exits the read returns 0 and the loop
      // ends at once instead of waiting for the timeout.
      if (got <= 0) break;
      number.append(chunk, static_cast<std::size_t>(got));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(pipe_ends[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    // The process may still be running here; pid_ stays set so that the destructor ends it.
    if (number.empty()) {
      failure_ = "Xvfb did not announce a display within 10 s";
      return;
    }
    display_ = ":" + number;
  }
  // The guard matters because kill with -1 would signal every process this user may signal.
  // waitpid then reaps the child so that no zombie remains.
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would signal it.
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::optional<std::string>& failure() const { return failure_; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> failure_;
};

// The whole window test ends by itself within this budget, however many of
// its waits run out.
std::chrono::steady_clock::time_point test_deadline = std::chrono::steady_clock::time_point::max();

// Waits for a condition while pumping Qt events, since no event loop is running in this test. The
// earlier of the two deadlines wins: with 8 s of the test budget left, a 30 s wait ends after 8 s.
bool wait_until(const std::function<bool()>& done, int milliseconds) {
  const auto deadline = std::min(test_deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look covers a condition met during the final sleep, and a call made after the budget
  // has run out.
  return done();
}

// The value of a script expression in the page.
QVariant evaluate(QWebEnginePage* page, const QString& script) {
  QVariant result;
  bool finished = false;
  // runJavaScript returns at once and the value arrives later through the event loop, so the wait
  // below has to pump it. If the wait runs out, the result is an invalid QVariant.
  page->runJavaScript(script, [&](const QVariant& value) {
    result = value;
    finished = true;
  });
  wait_until([&] { return finished; }, 10000);
  return result;
}

// Calls the bridge as the front end does and gives what its Promise resolved to.
QVariant call_set_fullscreen(QWebEnginePage* page, const QString& argument) {
  // runJavaScript does not wait for a Promise, so the resolved value is parked in a page variable
  // and polled. Clearing it first keeps a second call from reading the previous answer.
  evaluate(page, QStringLiteral("window.__answer = undefined; window.corvanthel.set_fullscreen(%1)"
                                ".then(function (state) { window.__answer = state; }); 0")
                     .arg(argument));
  QVariant answer;
  wait_until(
      [&] {
        answer = evaluate(page, QStringLiteral("window.__answer === undefined ? 'pending' : window.__answer"));
        return answer.toString() != QStringLiteral("pending");
      },
      10000);
  return answer;
}

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname then reports
// in network byte order. The socket is closed before returning so that the server can bind the
// number itself.
int free_port() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(descriptor);
  return ntohs(address.sin_port);
}

TEST(BridgeValue, TakesTheTruthOfWhatThePageSends) {
  // Emptiness decides for texts, lists and objects, not their contents: the text "false" and the
  // list [0] are true. Empty lists and objects are false here although JavaScript treats them as
  // true.
  struct Case {
    const char* name;
    QJsonValue value;
    bool truth;
  } cases[] = {
      {"null", QJsonValue(QJsonValue::Null), false},
      {"undefined", QJsonValue(QJsonValue::Undefined), false},
      {"false", QJsonValue(false), false},
      {"true", QJsonValue(true), true},
      {"zero", QJsonValue(0), false},
      {"a number", QJsonValue(2.5), true},
      {"empty text", QJsonValue(QString()), false},
      {"the text false", QJsonValue(QStringLiteral("false")), true},
      {"empty list", QJsonValue(QJsonArray()), false},
      {"a list", QJsonValue(QJsonArray{0}), true},
      {"empty object", QJsonValue(QJsonObject()), false},
      {"an object", QJsonValue(QJsonObject{{"a", 0}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window::truth_of(c.value), c.truth);
  }
}

// Runs the real chain: virtual display, environment, local server, Qt application, then the
// window. Each stage needs the one before it, since Qt reads the display settings when the
// application is built and the window loads the server's URL.
TEST(DesktopWindow, RendersTheServedPageAndSwitchesFullscreenFromThePage) {
  // Set before Xvfb starts, so slow start-up also uses up the budget of the later waits.
  test_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  VirtualDisplay display;
  if (display.failure()) GTEST_SKIP() << "No X server could start: " << *display.failure();

  TemporaryDirectory root;
  // canonical needs an existing path, so it resolves the root before "data" is appended.
  const fs::path data = fs::canonical(root.path()) / "data";
  ScopedEnvironment environment;
  environment.set("DISPLAY", display.display());
  environment.set("QT_QPA_PLATFORM", "xcb");
  // The session of the person running the test may offer Wayland; the window has to appear on the
  // virtual X display.
  environment.unset("WAYLAND_DISPLAY");
  fs::create_directories(root.path() / "runtime");
  // A runtime directory must be accessible to its owner alone, as the XDG rules demand.
  fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  environment.set("XDG_RUNTIME_DIR", (root.path() / "runtime").string());
  // The engine's sandbox refuses to run as root, as CI does; the program
  // itself never switches it off.
  if (::geteuid() == 0) environment.set("QTWEBENGINE_DISABLE_SANDBOX", "1");

  desktop::BackgroundServer server(data, free_port());
  server.start();

  // Qt requires this attribute before the application object exists, and the web engine needs the
  // shared contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // QApplication keeps references to argc and argv, so these variables must outlive it.
  int argc = 1;
  char name[] = "window_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  {
    // The inner block destroys the window while the application and the server still exist.
    window::DesktopWindow shown(QUrl(QString::fromStdString(server.url())), HostSystem::LINUX, data);
    EXPECT_EQ(shown.windowTitle(), QStringLiteral("Corvanthel"));
    EXPECT_EQ(shown.size(), QSize(1400, 900));
    EXPECT_EQ(shown.minimumSize(), QSize(900, 600));
    EXPECT_FALSE(shown.windowIcon().pixmap(64, 64).isNull()) << "the SVG icon did not load";
    EXPECT_FALSE(shown.profile()->isOffTheRecord());
    EXPECT_EQ(fs::path(shown.profile()->persistentStoragePath().toStdString()), data / "webview");

    bool loaded = false;
    bool load_ok = false;
    // Connected before the first wait pumps events. The two flags tell a page that failed to load
    // from one that has not finished.
    QObject::connect(shown.view(), &QWebEngineView::loadFinished, [&](bool ok) {
      loaded = true;
      load_ok = ok;
    });
    shown.show();
    ASSERT_TRUE(wait_until([&] { return loaded; }, 30000)) << "the page did not load within 30 s";
    ASSERT_TRUE(load_ok);
    QWebEnginePage* page = shown.page();
    EXPECT_EQ(evaluate(page, "document.title").toString(), QStringLiteral("Corvanthel"));
    EXPECT_EQ(evaluate(page, "document.getElementById('version').textContent").toString(), QStringLiteral("0.16.0"));
    // Polled because the page's script fills in this text after loading has finished.
    EXPECT_TRUE(wait_until([&] {
      return evaluate(page, "document.getElementById('status').textContent").toString() ==
             QString::fromUtf8("Serveur prêt.");
    }, 10000)) << "the page did not reach the health route";

    // The screenshot shows the page: its background where the page has
    // nothing else, and more than one colour (the title and the icon).
    const QString css = evaluate(page, "getComputedStyle(document.body).backgroundColor").toString();
    // A value such as "rgb(10, 20, 30)" becomes three numbers, with blanks trimmed below. A colour
    // with an alpha part would give four pieces and stop the test here.
    const QStringList parts = QString(css).remove(QStringLiteral("rgb(")).remove(')').split(',');
    ASSERT_EQ(parts.size(), 3) << css.toStdString();
    const QRgb expected = qRgb(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(), parts[2].trimmed().toInt());
    QImage screenshot;
    // loadFinished does not mean the pixels are on screen, so the window is grabbed again until a
    // point 20 pixels from the left and bottom edges has the background colour.
    const bool painted = wait_until(
        [&] {
          screenshot = shown.screen()->grabWindow(shown.winId()).toImage();
          return !screenshot.isNull() && screenshot.pixel(20, screenshot.height() - 20) == expected;
        },
        10000);
    // Beside the test program, in the build directory, wherever it is run from.
    const fs::path saved = fs::read_symlink("/proc/self/exe").parent_path() / "window_test_screenshot.png";
    // Saved before the assertion so that a failed run leaves its picture behind.
    screenshot.save(QString::fromStdString(saved.string()));
    ASSERT_TRUE(painted) << "the page background is not on screen; screenshot in " << saved;
    int other_pixels = 0;
    // Sampling each fourth pixel both ways gives 350 * 225 = 78750 samples for a 1400 by 900
    // window; more than 100 must differ from the background.
    for (int y = 0; y < screenshot.height(); y += 4) {
      for (int x = 0; x < screenshot.width(); x += 4) {
        if (screenshot.pixel(x, y) != expected) ++other_pixels;
      }
    }
    EXPECT_GT(other_pixels, 100) << "nothing drawn on the background; screenshot in " << saved;

    // Fullscreen through the bridge, as the front end calls it.
    EXPECT_FALSE(shown.isFullScreen());
    EXPECT_EQ(call_set_fullscreen(page, "true"), QVariant(true));
    // The bridge can answer before the X server has applied the change, so the window state is
    // polled.
    EXPECT_TRUE(wait_until([&] { return shown.isFullScreen(); }, 5000));
    // Asking for the state already in force must keep it, which a toggle would not do.
    EXPECT_EQ(call_set_fullscreen(page, "true"), QVariant(true));
    EXPECT_TRUE(shown.isFullScreen());
    // The inner quotes send a JavaScript string, which is true because it is not empty.
    EXPECT_EQ(call_set_fullscreen(page, "'false'"), QVariant(true));
    EXPECT_TRUE(shown.isFullScreen());
    EXPECT_EQ(call_set_fullscreen(page, "0"), QVariant(false));
    EXPECT_TRUE(wait_until([&] { return !shown.isFullScreen(); }, 5000));
    EXPECT_EQ(call_set_fullscreen(page, "false"), QVariant(false));
    EXPECT_FALSE(shown.isFullScreen());

    // The view stays on the server's own origin.
    evaluate(page, "location.href = 'http://example.invalid/'; 0");
    // The condition cannot be met, so this simply pumps events for 300 ms and gives a navigation
    // time to take effect before the host is checked.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(page->url().host(), QStringLiteral("127.0.0.1"));

    shown.close();
  }
  // Stopped after the window is gone, so the page has its server for as long as it is shown.
  server.stop();
  EXPECT_TRUE(fs::is_directory(data / "webview"));
}

}  // namespace
