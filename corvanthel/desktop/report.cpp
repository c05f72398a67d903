/*
 * Writes lines straight to the standard error descriptor, dropping them when fcntl finds it
 * closed.
 */
#include "corvanthel/desktop/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "corvanthel/support/file_descriptors.hpp"

namespace corvanthel::desktop {

bool has_standard_error() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

void report(std::string_view message) {
  if (!has_standard_error()) return;
  std::string line(message);
  // Added first so that text and newline go out in one write_all call.
  line.push_back('\n');
  support::write_all(STDERR_FILENO, line);
}

}  // namespace corvanthel::desktop
