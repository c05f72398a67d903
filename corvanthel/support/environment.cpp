/*
 * Looks variables up with getenv, copying each name into a string first because a string_view need
 * not end in a null character.
 */
#include "corvanthel/support/environment.hpp"

#include <cstdlib>
#include <string>

namespace corvanthel::support {

const char* environment_variable(std::string_view name) { return std::getenv(std::string(name).c_str()); }

bool is_set_and_not_empty(std::string_view name) {
  const char* value = environment_variable(name);
  return value != nullptr && *value != '\0';
}

}  // namespace corvanthel::support
