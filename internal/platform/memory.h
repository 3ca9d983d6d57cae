// The memory allocator's use of the system: how many heaps it keeps for threads,
// and giving freed memory back. A service that serves bursts on many threads
// should return to its idle size instead of keeping a heap per thread.
#pragma once

namespace velqor::platform {

// Caps the allocator's per-thread heaps and sends large blocks straight to the
// system (so freeing them gives the memory back). Call once, early, before the
// program starts its threads; where the allocator offers no such settings it does
// nothing.
void TuneAllocator();

// Hands the free memory that the allocator keeps back to the system. Cheap when
// little is kept; a no-op where the allocator cannot do it.
void ReleaseFreeMemory();

}  // namespace velqor::platform
