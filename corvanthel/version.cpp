/*
 * Defines the version text, which gets external linkage from the header's extern.
 */
#include "corvanthel/version.hpp"

namespace corvanthel {

const char* const VERSION = "0.16.0";

}  // namespace corvanthel
