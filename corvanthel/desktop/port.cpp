#include "corvanthel/desktop/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    if (descriptor_ < 0) return;
    int yes = 1;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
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
  int local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    return ntohs(address.sin_port);
  }

 private:
  int descriptor_ = -1;
  bool bound_ = false;
};

}  // namespace

bool is_port_free(int port) { return ProbeSocket(port).bound(); }

int choose_port(int preferred) {
  if (is_port_free(preferred)) return preferred;
  int chosen = 0;
  {
    ProbeSocket socket(0);
    if (!socket.bound()) throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    chosen = socket.local_port();
  }
  report("Port " + std::to_string(preferred) + " occupé, utilisation du port " + std::to_string(chosen) +
         " (préférences de la fenêtre non retrouvées).");
  return chosen;
}

}  // namespace corvanthel::desktop
