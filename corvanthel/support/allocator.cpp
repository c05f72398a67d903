#include "corvanthel/support/allocator.hpp"

#include <malloc.h>

#include <string>

#if defined(CORVANTHEL_JEMALLOC)
#include <jemalloc/jemalloc.h>

// Read by jemalloc when it starts. Unused pages are given back by a thread
// of its own (background_thread) once unused for a second (dirty_decay_ms),
// at once rather than kept as reclaimable (muzzy_decay_ms): memory at rest
// comes back near what the kept values need.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace corvanthel::support {

void give_back_free_memory() noexcept {
#if defined(CORVANTHEL_JEMALLOC)
  static const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
#else
  ::malloc_trim(0);
#endif
}

}  // namespace corvanthel::support
