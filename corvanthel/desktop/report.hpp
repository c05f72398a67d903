// The launcher's lines for the user, on standard error.
#pragma once

#include <stdexcept>
#include <string_view>

namespace corvanthel::desktop {

// A refusal to start whose text is a French sentence for the user: the entry
// point writes it as it stands and ends with status 1.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the process has a standard error to write to.
bool has_standard_error();
// One line on standard error when the process has one; nothing otherwise.
void report(std::string_view message);

}  // namespace corvanthel::desktop
