// FilterSlot: the bit set an SvFilter answers lookups from, published to lock-free readers and
// replaced by a writer that returns only once no reader can still be on the old one.
//
// Readers announce the bit set they are about to read in a hazard record of their own thread
// (one store to a cache line no other reader writes, then a re-check that the bit set is still
// the published one); the writer publishes the new bit set, then waits until no record names
// the old one. A lookup so costs two loads of the published pointer and one uncontended store,
// and nothing that bounces a cache line between reader threads, as a shared reader count does.
// Where the kernel offers membarrier(2), the reader's store needs no fence of its own: the
// writer makes every running thread of the process pass a full barrier before it reads the
// records (an asymmetric fence), so a lookup has no locked instruction at all. Records are
// claimed by a thread on its first lookup and handed on when it exits.
//
// Ownership: the slot owns nothing; the caller keeps the published bit set alive and frees a
// replaced one only after Publish returns.
//
// Thread safety: Test and Pin from any thread; Publish calls are serialised by the caller. A
// thread holds at most one Pin at a time (pins do not nest).
#pragma once

#include <atomic>
#include <string_view>

#include "scan/bloom_filter.h"

namespace sv {

struct HazardRecord;

class FilterSlot {
 public:
  FilterSlot();
  FilterSlot(const FilterSlot&) = delete;
  FilterSlot& operator=(const FilterSlot&) = delete;

  // Keeps the bit set published when it was taken readable until it is destroyed; for several
  // lookups at the price of one.
  class Pin {
   public:
    explicit Pin(const FilterSlot& slot);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    // Null when nothing is published.
    const BloomFilter* get() const { return bits_; }

   private:
    HazardRecord* record_;
    const BloomFilter* bits_;
  };

  // The membership test on the published bit set; false when none is published.
  bool Test(std::string_view key) const;

  // Publishes `bits` (may be null), then waits until no reader is on the bit set published
  // before, which the caller may free once this returns. Waits only for lookups already begun.
  void Publish(const BloomFilter* bits);

 private:
  std::atomic<const BloomFilter*> bits_{nullptr};
  // Readers leave the store-load fence to the writer's membarrier; fixed at construction, so
  // readers and writers of one slot always agree on it.
  const bool asymmetric_;
};

}  // namespace sv
