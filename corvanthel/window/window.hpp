// The native window of the desktop program (Qt 6 WebEngine), kept out of the
// package library so that the server and its tests never need Qt. Nothing here
// is included by Qt-free code except this header, which holds no Qt type.
#pragma once

#include <filesystem>
#include <string>

#include "corvanthel/host_system.hpp"

namespace corvanthel::window {

// Shows the URL in a window titled "Corvanthel" (1400 × 900, at least
// 900 × 600), the web view's storage persistent under
// <data_directory>/webview, the fullscreen bridge exposed to the page, and
// returns when the window is closed. Creates the Qt application itself, on the
// calling (main) thread; call it once per process. Throws std::runtime_error
// when no display can be used, desktop::Interrupted carrying the signal after
// Ctrl+C, SIGTERM or SIGHUP (desktop::STOP_SIGNALS; the window is closed
// first).
void open_window(const std::string& url, host_system::HostSystem system,
                 const std::filesystem::path& data_directory);

}  // namespace corvanthel::window
