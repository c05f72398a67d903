// The launcher's lines for the user, on standard error.
#pragma once

#include <string_view>

namespace corvanthel::desktop {

// Whether the process has a standard error to write to.
bool has_standard_error();
// One line on standard error when the process has one; nothing otherwise.
void report(std::string_view message);

}  // namespace corvanthel::desktop
