// The memory allocator's part in giving memory back to the system.
//
// Outside the sanitizer builds (whose runtimes replace malloc themselves)
// the program allocates with jemalloc: the request threads allocate and
// free whole-profile values at once, and jemalloc's arenas and its decay of
// unused pages (settings in allocator.cpp) give what they freed back to the
// system within about a second, where the system allocator's many arenas
// keep freed pages scattered and resident. Elsewhere the system allocator.
#pragma once

namespace corvanthel::support {

// Gives the pages that the allocator holds unused back to the system now:
// every arena's (jemalloc), or those malloc_trim can (the system allocator).
// Walks every arena under its lock: seldom, when nothing else frees.
void give_back_free_memory() noexcept;

}  // namespace corvanthel::support
