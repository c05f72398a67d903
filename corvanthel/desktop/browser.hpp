// The launcher's browser mode: the address opened in the system's default
// browser, then a wait until the user or the session stops the launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvanthel/host_system.hpp"

namespace corvanthel::desktop {

using host_system::HostSystem;

// Opens the URL in the system browser (xdg-open, no shell; the result is not
// checked), writes "Corvanthel est ouvert sur <url> (Ctrl+C pour arrêter)."
// and sleeps in 1 s steps until Ctrl+C or another of STOP_SIGNALS, which ends
// the wait normally.
void wait_in_browser(const std::string& url, HostSystem system);

namespace detail {

// Starts a program found on PATH with its arguments, without a shell and
// without any of our descriptors beyond the standard three (a browser that
// outlives us must not keep the server's socket). Returns the child's process
// id, or nothing when it could not be started; the caller reaps it.
std::optional<int> spawn(const std::vector<std::string>& command);
// The command that opens a URL in the system's default browser.
std::vector<std::string> browser_command(HostSystem system, const std::string& url);

}  // namespace detail

}  // namespace corvanthel::desktop
