// Heap tuning for a long-running process that allocates in bursts (a scan batch of file
// records, an encoded upload). glibc's default thresholds adapt to every large free: the heap
// is trimmed back to the kernel after a batch and grown again for the next, and each regrown
// page costs a page fault. Fixed thresholds keep a few MiB of freed heap for reuse instead
// (about a quarter less CPU for a first scan of small files), and memory still returns to the
// kernel when more than that lies free.
//
// Thread safety: call once at start-up, before other threads exist.
#pragma once

namespace sv {

void TuneAllocator();

}  // namespace sv
