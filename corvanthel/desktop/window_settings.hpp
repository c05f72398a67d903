// What the launcher and the native window agree on: the window's title, size
// and icon, where its web storage lives, how a Ctrl+C (or SIGTERM, SIGHUP)
// during the window phase comes back, and how the launcher opens the window
// without depending on Qt (WindowOpener). Needs nothing of the application.
#pragma once

#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "corvanthel/host_system.hpp"

namespace corvanthel::desktop {

using host_system::HostSystem;

inline constexpr std::string_view APPLICATION_NAME = "Corvanthel";
inline constexpr int WINDOW_WIDTH = 1400;
inline constexpr int WINDOW_HEIGHT = 900;
inline constexpr std::pair<int, int> WINDOW_MINIMUM_SIZE{900, 600};
inline constexpr std::string_view WEBVIEW_STORAGE_DIRECTORY_NAME = "webview";
// STATIC_DIRECTORY / "images" / "corvel.svg"; the window icon on Linux.
const std::filesystem::path& window_icon();

// The signals that stop the launcher in an orderly way, in the window as in
// the browser mode: Ctrl+C, the session's SIGTERM at logout, and SIGHUP when
// its terminal goes away. The server's threads run with them blocked, so that
// they reach the main thread.
inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Thrown out of the window phase when the user or the session stopped it by
// a signal (Ctrl+C's SIGINT, SIGTERM, SIGHUP): the launcher stops the server
// and the entry point then ends the process by that signal.
class Interrupted : public std::exception {
 public:
  explicit Interrupted(int signal_number = SIGINT) : signal_number_(signal_number) {}
  int signal_number() const { return signal_number_; }
  const char* what() const noexcept override { return "interrupted"; }

 private:
  int signal_number_;
};

// Shows the URL in the native window and returns when it is closed.
using WindowOpener =
    std::function<void(const std::string& url, HostSystem system, const std::filesystem::path& data_directory)>;

// On Linux, when WAYLAND_DISPLAY is set and not empty and QT_QPA_PLATFORM is
// absent (an empty value counts as present), sets QT_QPA_PLATFORM to
// "wayland;xcb". Other systems: nothing. Called before the server thread
// exists, since setting the environment races with every reader of it.
void prepare_window_environment(HostSystem system);

}  // namespace corvanthel::desktop
