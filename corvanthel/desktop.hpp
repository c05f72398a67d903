// The desktop program: it reads its command line, detects the system, chooses
// and creates the data directory and a port, builds the web application and
// runs the HTTP server on a thread of its own ("corvanthel-server"), shows the
// front end in a native window or in the system browser until the user is
// done, then stops the server in order.
//
// Everything here runs on the main thread, except the server's own thread.
// The two share only the server's started and exit flags (atomic, each written
// by one side). The native window lives in its own Qt target and reaches this
// module only as a WindowOpener, so that the server and its tests need no Qt.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvanthel/application.hpp"
#include "corvanthel/host_system.hpp"

namespace corvanthel::http {
class Server;
}

namespace corvanthel::desktop {

using host_system::HostSystem;

inline constexpr std::string_view APPLICATION_NAME = "Corvanthel";
inline constexpr std::string_view LOCAL_HOST = "127.0.0.1";
inline constexpr int DESKTOP_PORT = 8021;
inline constexpr std::string_view DATA_DIRECTORY_VARIABLE = "CORVANTHEL_DATA_DIRECTORY";
inline constexpr double STARTUP_TIMEOUT_SECONDS = 30.0;
inline constexpr double STARTUP_POLL_SECONDS = 0.05;
inline constexpr double SHUTDOWN_TIMEOUT_SECONDS = 10.0;
inline constexpr int WINDOW_WIDTH = 1400;
inline constexpr int WINDOW_HEIGHT = 900;
inline constexpr std::pair<int, int> WINDOW_MINIMUM_SIZE{900, 600};
inline constexpr std::string_view WEBVIEW_STORAGE_DIRECTORY_NAME = "webview";
inline constexpr std::string_view SERVER_THREAD_NAME = "corvanthel-server";
// STATIC_DIRECTORY / "images" / "corvel.svg"; the window icon on Linux.
const std::filesystem::path& window_icon();

// ---- command line -------------------------------------------------------------

struct CommandLine {
  std::optional<std::filesystem::path> data_dir;
  bool browser = false;
};

// Ends the program with a status after the parser has said why (help on
// standard output: 0; a refused command line on standard error: 2).
class SystemExit : public std::exception {
 public:
  explicit SystemExit(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "exit"; }

 private:
  int status_;
};

// "--data-dir DIR" or "--data-dir=DIR", "--browser", "-h"/"--help"; a unique
// prefix of a long option counts as the option.
class ArgumentParser {
 public:
  ArgumentParser(std::string program, std::string description);

  std::string format_usage() const;
  std::string format_help() const;

  // Parses the arguments after the program name. Help: writes the help on
  // standard output and throws SystemExit(0). A refused line: writes the
  // usage and the error on standard error and throws SystemExit(2).
  CommandLine parse(const std::vector<std::string>& arguments) const;

  // The same reading without writing or exiting: the error text, if any.
  struct Outcome {
    CommandLine command_line;
    bool help = false;
    std::optional<std::string> error;
  };
  Outcome read(const std::vector<std::string>& arguments) const;

 private:
  std::string program_;
  std::string description_;
};

ArgumentParser build_parser(std::string program = "desktop");

// ---- data directory and port ------------------------------------------------

// --data-dir when given (an empty one is the current directory), else
// CORVANTHEL_DATA_DIRECTORY when set and not empty, else the system's default;
// "~" expanded, made absolute with symbolic links resolved, created with its
// parents. A file in the way is an error.
std::filesystem::path resolve_data_directory(const std::optional<std::filesystem::path>& requested_directory,
                                             HostSystem system);
// The per-user default; neither created nor made absolute.
std::filesystem::path get_default_data_directory(HostSystem system);

// Whether a TCP socket can be bound to LOCAL_HOST and the port now. The probe
// carries the server's own SO_REUSEADDR, so a port that a previous run left in
// TIME_WAIT counts as free, as it is for the server.
bool is_port_free(int port);
// DESKTOP_PORT when free, else one the system chooses (announced through report).
int choose_port();

// ---- reports ------------------------------------------------------------------

// One line on standard error when the process has one; nothing otherwise.
void report(std::string_view message);

// ---- the server thread --------------------------------------------------------

class BackgroundServer {
 public:
  // Builds the application on the data directory (default security settings:
  // the loopback names, no token; the default geocoder) and prepares the
  // server and its thread; nothing listens yet. The factory's errors pass out.
  BackgroundServer(const std::filesystem::path& data_directory, int port);
  // Same with the front end taken from other directories.
  BackgroundServer(const std::filesystem::path& data_directory, int port,
                   const application::Directories& directories);
  // A server thread that outlived its wait is abandoned with what it uses:
  // see abandoned_server_threads().
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // Starts the thread and returns once the server accepts connections.
  // std::runtime_error "Le serveur s'est arrêté pendant son démarrage." when
  // the thread ends first; TimeoutError "Le serveur n'a pas démarré en 30 s."
  // after STARTUP_TIMEOUT_SECONDS.
  void start();
  // Sets the exit flag and waits for the thread at most
  // SHUTDOWN_TIMEOUT_SECONDS; raises nothing.
  void stop();

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  application::WebApplication& application() { return *shared_->application; }
  // Whether the thread runs the server now.
  bool is_alive() const;
  // The server's started flag: it accepts connections.
  bool is_started() const;

  // Test hooks: the longest waits, in seconds.
  void set_timeouts(double startup_seconds, double shutdown_seconds) {
    startup_timeout_ = startup_seconds;
    shutdown_timeout_ = shutdown_seconds;
  }

 private:
  // What the server thread uses; the thread holds it too, so that a thread
  // left running after its wait never uses a destroyed object.
  struct Shared {
    std::unique_ptr<application::WebApplication> application;
    std::unique_ptr<http::Server> server;
    int port = 0;
    std::mutex lock;
    std::condition_variable ended_signal;
    bool started_thread = false;
    bool ended = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  void abandon();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int port_;
  std::string url_;
  double startup_timeout_ = STARTUP_TIMEOUT_SECONDS;
  double shutdown_timeout_ = SHUTDOWN_TIMEOUT_SECONDS;
};

class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many server threads were left running after their wait ran out. Such a
// thread still uses the server and the databases, so the process must end
// without running static destructors (std::_Exit), which is what the entry
// point does when this is not zero.
std::size_t abandoned_server_threads();

// ---- window and browser -------------------------------------------------------

// What the fullscreen bridge needs of the native window: its one toggle.
class FullscreenWindow {
 public:
  virtual ~FullscreenWindow() = default;
  virtual void toggle_fullscreen() = 0;
};

// The window's fullscreen state as last asked through set_fullscreen, the one
// method the page's script can call (the Qt web engine refuses the page's own
// fullscreen request). A failing toggle leaves the state as it was.
class WindowFullscreen {
 public:
  explicit WindowFullscreen(FullscreenWindow& window) : window_(window) {}
  bool set_fullscreen(bool is_enabled);
  bool is_fullscreen() const { return is_fullscreen_; }

 private:
  FullscreenWindow& window_;
  bool is_fullscreen_ = false;
};

// Thrown out of the window phase when the user interrupted it (Ctrl+C): the
// launcher stops the server and the entry point then ends the process as
// interrupted.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Shows the URL in the native window and returns when it is closed.
using WindowOpener =
    std::function<void(const std::string& url, HostSystem system, const std::filesystem::path& data_directory)>;

// On Linux, when WAYLAND_DISPLAY is set and not empty and QT_QPA_PLATFORM is
// absent (an empty value counts as present), sets QT_QPA_PLATFORM to
// "wayland;xcb". Other systems: nothing. Called before the server thread
// exists, since setting the environment races with every reader of it.
void prepare_window_environment(HostSystem system);

// Opens the URL in the system browser (xdg-open, no shell; the result is not
// checked), writes "Corvanthel est ouvert sur <url> (Ctrl+C pour arrêter)."
// and sleeps in 1 s steps until Ctrl+C, which ends the wait normally.
void wait_in_browser(const std::string& url);

// ---- the program ----------------------------------------------------------------

// The whole life of the desktop program on the main thread. Returns normally
// for status 0; SystemExit for the parser's 0 and 2; Interrupted after an
// interrupted window phase; any other error for status 1.
void main(const std::vector<std::string>& arguments, const WindowOpener& open_window);

// The entry point's part: runs main, writes an error that ends it ("<kind>:
// <message>" on standard error when there is one) and returns the status; an
// interrupted window phase ends the process by SIGINT.
int run(int argc, char** argv, const WindowOpener& open_window);

namespace detail {

// A leading "~" or "~user" expanded to that home directory.
std::filesystem::path expand_user(const std::filesystem::path& path);
std::filesystem::path home_directory();
std::string startup_timeout_message(double seconds);
// Starts a program found on PATH with its arguments, without a shell and
// without any of our descriptors beyond the standard three (a browser that
// outlives us must not keep the server's socket). Returns the child's process
// id, or nothing when it could not be started; the caller reaps it.
std::optional<int> spawn(const std::vector<std::string>& command);
// The command that opens a URL in the system's default browser.
std::vector<std::string> browser_command(HostSystem system, const std::string& url);

}  // namespace detail

}  // namespace corvanthel::desktop
