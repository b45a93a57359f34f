#include "scan/filter_slot.h"

#include <cassert>
#include <thread>

#include "os/membarrier.h"

namespace sv {

// One per thread that ever looked something up; never freed, reused after its thread exits.
struct alignas(64) HazardRecord {
  std::atomic<const void*> hazard{nullptr};
  std::atomic<bool> owned{false};
  HazardRecord* next = nullptr;  // fixed once the record is in the list
};

namespace {

std::atomic<HazardRecord*> g_records{nullptr};

HazardRecord* ClaimRecord() {
  for (HazardRecord* r = g_records.load(); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->owned.load(std::memory_order_relaxed) &&
        r->owned.compare_exchange_strong(expected, true)) {
      return r;
    }
  }
  auto* r = new HazardRecord;  // reachable from the list for the life of the process
  r->owned.store(true, std::memory_order_relaxed);
  HazardRecord* head = g_records.load();
  do {
    r->next = head;
    // Sequentially consistent, like the readers' announcements: a writer that has published a
    // new bit set and then walks the list cannot miss a record whose reader saw the old one.
  } while (!g_records.compare_exchange_weak(head, r));
  return r;
}

// Hands this thread's record on when the thread exits.
struct RecordOwner {
  HazardRecord* record = nullptr;
  ~RecordOwner();
};

// Plain pointer for the hot path (no thread_local initialisation check); the owner object is
// touched only when a record is claimed.
thread_local HazardRecord* tl_record = nullptr;
thread_local RecordOwner tl_owner;

RecordOwner::~RecordOwner() {
  if (record == nullptr) return;
  tl_record = nullptr;
  record->hazard.store(nullptr, std::memory_order_release);
  record->owned.store(false, std::memory_order_release);
}

HazardRecord* ThisThreadRecord() {
  HazardRecord* r = tl_record;
  if (__builtin_expect(r == nullptr, 0)) {
    r = ClaimRecord();
    tl_owner.record = r;
    tl_record = r;
  }
  return r;
}

}  // namespace

FilterSlot::FilterSlot() : asymmetric_(PrivateExpeditedMembarrierAvailable()) {}

FilterSlot::Pin::Pin(const FilterSlot& slot) : record_(ThisThreadRecord()) {
  assert(record_->hazard.load(std::memory_order_relaxed) == nullptr && "pins do not nest");
  const BloomFilter* bits = slot.bits_.load(std::memory_order_acquire);
  while (bits != nullptr) {
    // Announce, then check the announcement was in time: a writer that replaced `bits` before
    // seeing it would be freeing it. The announcement must be visible before the check; the
    // writer's membarrier orders it where available, a full fence here otherwise.
    if (slot.asymmetric_) {
      record_->hazard.store(bits, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      record_->hazard.store(bits, std::memory_order_seq_cst);
    }
    const BloomFilter* again = slot.bits_.load(std::memory_order_seq_cst);
    if (again == bits) break;
    bits = again;
  }
  if (bits == nullptr) record_->hazard.store(nullptr, std::memory_order_relaxed);
  bits_ = bits;
}

FilterSlot::Pin::~Pin() {
  if (bits_ != nullptr) record_->hazard.store(nullptr, std::memory_order_release);
}

bool FilterSlot::Test(std::string_view key) const {
  const Pin pin(*this);
  return pin.get() != nullptr && pin.get()->Test(key);
}

void FilterSlot::Publish(const BloomFilter* bits) {
  const BloomFilter* old = bits_.exchange(bits);
  if (old == nullptr || old == bits) return;
  // Every reader that announced `old` before the exchange is now visible to the loads below.
  if (asymmetric_) PrivateExpeditedMembarrier();
  for (HazardRecord* r = g_records.load(); r != nullptr; r = r->next) {
    // A pin lasts one membership test (or one batch), so the wait is short.
    while (r->hazard.load() == old) std::this_thread::yield();
  }
}

}  // namespace sv
