// The launcher's port on LOCAL_HOST: the fixed DESKTOP_PORT (the window's
// web storage is tied to the address), or one the system chooses when it is
// taken.
#pragma once

#include <string_view>

namespace corvanthel::desktop {

inline constexpr std::string_view LOCAL_HOST = "127.0.0.1";
inline constexpr int DESKTOP_PORT = 8021;

// Whether a TCP socket can be bound to LOCAL_HOST and the port now. The probe
// carries the server's own SO_REUSEADDR, so a port that a previous run left in
// TIME_WAIT counts as free, as it is for the server.
bool is_port_free(int port);
// The preferred port (DESKTOP_PORT for the launcher) when free, else one the
// system chooses, announced through report: "Port <preferred> occupé,
// utilisation du port <chosen> (préférences de la fenêtre non retrouvées).".
int choose_port(int preferred = DESKTOP_PORT);

}  // namespace corvanthel::desktop
