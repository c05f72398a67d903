/*
 * Binds the server through the caller's function, trying again with port 0 when the preferred port
 * is in use; separately tells whether a port is free by binding a short-lived socket of its own.
 */
#include "corvanthel/desktop/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "corvanthel/desktop/report.hpp"

namespace corvanthel::desktop {
namespace {

// An IPv4 stream socket bound to LOCAL_HOST and the port, with the server's
// own SO_REUSEADDR; closed by the destructor.
class ProbeSocket {
 public:
  explicit ProbeSocket(int port) {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bound_ stays false, so a failed socket() reads as a port that is not free.
    if (descriptor_ < 0) return;
    int yes = 1;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The cast keeps the low 16 bits: 65537 would probe port 1.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, std::string(LOCAL_HOST).c_str(), &address.sin_addr);
    bound_ = ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~ProbeSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  bool bound() const { return bound_; }

 private:
  int descriptor_ = -1;
  bool bound_ = false;
};

}  // namespace

// The temporary socket is closed before the caller gets the answer, so the probe itself does not
// hold the port.
bool is_port_free(int port) { return ProbeSocket(port).bound(); }

int bind_preferred_port(int preferred, const std::function<int(int port)>& bind) {
  try {
    return bind(preferred);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::address_in_use) throw;
  }
  const int chosen = bind(0);
  report("Port " + std::to_string(preferred) + " occupé, utilisation du port " + std::to_string(chosen) +
         " (préférences de la fenêtre non retrouvées).");
  return chosen;
}

}  // namespace corvanthel::desktop
