// The desktop program: it reads its command line (desktop/command_line),
// detects the system, chooses and creates the data directory
// (desktop/data_directory) and a port (desktop/port), runs the web
// application on a server thread of its own (desktop/background_server),
// shows the front end in a native window (reached only as a WindowOpener,
// desktop/window_settings, so that the server and its tests need no Qt) or in
// the system browser (desktop/browser) until the user or the session is done,
// then stops the server in order.
//
// Everything here runs on the main thread, except the server's own thread.
#pragma once

#include <string>
#include <vector>

#include "corvanthel/desktop/background_server.hpp"
#include "corvanthel/desktop/browser.hpp"
#include "corvanthel/desktop/command_line.hpp"
#include "corvanthel/desktop/data_directory.hpp"
#include "corvanthel/desktop/fullscreen.hpp"
#include "corvanthel/desktop/port.hpp"
#include "corvanthel/desktop/report.hpp"
#include "corvanthel/desktop/window_settings.hpp"

namespace corvanthel::desktop {

// The whole life of the desktop program on the main thread. Returns normally
// for status 0; SystemExit for the parser's 0 and 2; Interrupted after an
// interrupted window phase; any other error for status 1.
void main(const std::vector<std::string>& arguments, const WindowOpener& open_window);

// The entry point's part: runs main, writes an error that ends it ("<kind>:
// <message>" on standard error when there is one) and returns the status; a
// window phase stopped by a signal ends the process by that signal, once the
// server has stopped.
int run(int argc, char** argv, const WindowOpener& open_window);

}  // namespace corvanthel::desktop
