// Writing to a file descriptor of the operating system (a pipe, standard
// error, a spooled upload file).
#pragma once

#include <string_view>

namespace corvanthel::support {

// Writes every byte, going on after a short write and after an interrupted
// one (EINTR). False when the system refuses a write (errno tells why);
// what was written before stays written.
bool write_all(int descriptor, std::string_view bytes) noexcept;

}  // namespace corvanthel::support
