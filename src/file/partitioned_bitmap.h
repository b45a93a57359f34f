// PartitionedBitmap: the process-wide set of recently reported location keys used by
// high-throughput scans and fed by the protection path. It keeps two generations: keys go into
// `current`; every time window the rotation worker makes `current` the `previous` generation and
// starts an empty one, so a key stays known for at least one window and at most two.
//
// A non-positive window means the default of 48 hours (the rotation must never spin).
// SetTimeWindow wakes the worker, so a shorter window takes effect from the last rotation, not
// after the old window has run out.
//
// Thread safety: every method may be called from any thread. Add, Rotate and SetTimeWindow take
// the write lock; the rest the read lock. Time comes from the injected Clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <roaring/roaring.hh>
#include <shared_mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"

namespace sv {

inline constexpr Duration kDefaultHighThroughputWindow = std::chrono::hours(48);

// The window for a `high_throughput_ttl_secs` value: 48 hours when not positive.
Duration HighThroughputWindow(int64_t ttl_secs);

class PartitionedBitmap {
 public:
  // Starts the rotation worker; `parent` ends it too (as does Close).
  PartitionedBitmap(Duration window, const Clock& clock, const Context& parent);
  ~PartitionedBitmap();
  PartitionedBitmap(const PartitionedBitmap&) = delete;
  PartitionedBitmap& operator=(const PartitionedBitmap&) = delete;

  void Add(uint32_t key);
  // Held by the current or the previous generation.
  bool Contains(uint32_t key) const;
  uint64_t GetCardinality() const;
  // Sum of both generations' in-memory size estimates.
  uint64_t GetSizeInBytes() const;
  void Rotate();
  void SetTimeWindow(Duration window);
  Duration TimeWindow() const;
  // Rotations done so far (for tests and diagnostics).
  uint64_t Rotations() const;
  // Stops the rotation worker. Idempotent.
  void Close();

 private:
  void RotationLoop(const Context& ctx);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  Roaring current_;
  std::optional<Roaring> previous_;
  Duration window_;
  MonoTime last_rotation_;
  uint64_t rotations_ = 0;

  // Wakes the worker when the window changes.
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  uint64_t wake_seq_ = 0;

  Worker worker_;
};

// In-memory size estimate of one Roaring bitmap: 8, plus for each container its size plus 2.
uint64_t RoaringSizeEstimate(const Roaring& bitmap);

}  // namespace sv
