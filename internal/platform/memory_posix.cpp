#include "internal/platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velqor::platform {

namespace {
// Two heaps are plenty for a service whose threads mostly wait; each further heap
// keeps its own free memory.
constexpr int kArenas = 2;
// Blocks from this size up (request bodies, their copies) are mapped on their own
// and unmapped when freed; fixing the threshold keeps the allocator from raising it
// after the first large free and then holding such blocks in its heaps.
constexpr int kMapFrom = 128 << 10;
}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  // Called once before the program starts its threads.
  mallopt(M_ARENA_MAX, kArenas);        // NOLINT(concurrency-mt-unsafe): before any thread starts
  mallopt(M_MMAP_THRESHOLD, kMapFrom);  // NOLINT(concurrency-mt-unsafe): before any thread starts
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velqor::platform
