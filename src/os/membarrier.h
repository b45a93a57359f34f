// The process-wide memory barrier of membarrier(2), for readers that should pay no fence: a
// writer calls PrivateExpeditedMembarrier() to order every thread's earlier stores before its
// own later loads.
//
// Thread safety: both functions may be called from any thread.
#pragma once

namespace sv {

// Registers the process for private expedited barriers (once); false where the kernel lacks
// them, or under ThreadSanitizer, which cannot see the ordering they give.
bool PrivateExpeditedMembarrierAvailable();

// The barrier. REQUIRES: PrivateExpeditedMembarrierAvailable() returned true.
void PrivateExpeditedMembarrier();

}  // namespace sv
