// Reading the process environment. The launcher sets variables only before
// any other thread exists; everything else only reads.
#pragma once

#include <string_view>

namespace corvanthel::support {

// The value of an environment variable, or nullptr when it is not set.
const char* environment_variable(std::string_view name);
// Whether the variable is set to a text that is not empty.
bool is_set_and_not_empty(std::string_view name);

}  // namespace corvanthel::support
