#include <malloc.h>

#include "internal/platform/memory.h"

namespace velqor::platform {

// The system heap under the C run time keeps no per-thread heaps to cap, and it
// hands large blocks to the system by itself.
void TuneAllocator() {}

void ReleaseFreeMemory() { (void)::_heapmin(); }

}  // namespace velqor::platform
