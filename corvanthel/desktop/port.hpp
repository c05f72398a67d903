// The launcher's port on LOCAL_HOST: the fixed DESKTOP_PORT (the window's
// web storage is tied to the address), or one the system chooses when it is
// taken. The bind itself decides: no probe comes before it, so another
// program that takes the port a moment earlier only makes the server bind a
// port of the system.
#pragma once

#include <functional>
#include <string_view>

namespace corvanthel::desktop {

inline constexpr std::string_view LOCAL_HOST = "127.0.0.1";
inline constexpr int DESKTOP_PORT = 8021;

// Whether a TCP socket can be bound to LOCAL_HOST and the port now. The probe
// carries the server's own SO_REUSEADDR, so a port that a previous run left in
// TIME_WAIT counts as free, as it is for the server.
bool is_port_free(int port);

// Binds the server with `bind`, which binds it to the port it is given (0: one
// the system chooses) and returns the port bound, or throws std::system_error.
// The preferred port first; when the system refuses it as in use
// (EADDRINUSE), port 0, announced through report: "Port <preferred> occupé,
// utilisation du port <chosen> (préférences de la fenêtre non retrouvées).".
// Returns the port bound; any other refusal passes out unchanged.
int bind_preferred_port(int preferred, const std::function<int(int port)>& bind);

}  // namespace corvanthel::desktop
