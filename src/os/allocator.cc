#include "os/allocator.h"

#include <malloc.h>

namespace sv {

void TuneAllocator() {
  // Setting any of these also turns off the dynamic adjustment of the mmap threshold.
  (void)::mallopt(M_TRIM_THRESHOLD, 8 << 20);  // free heap kept before trimming
  (void)::mallopt(M_TOP_PAD, 1 << 20);         // growth per heap extension
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // larger blocks come straight from mmap
}

}  // namespace sv
