/*
 * Implements the two-generation key set. Add writes into current_, Contains and the size figures
 * read both generations under the shared lock, and Rotate moves current_ into previous_, dropping
 * the older generation. A worker started by the constructor runs RotationLoop, which sleeps on the
 * injected Clock until last_rotation_ plus window_. SetTimeWindow bumps wake_seq_ under wake_mu_
 * to cut that sleep short.
 */
#include "file/partitioned_bitmap.h"

#include <algorithm>

namespace sv {

Duration HighThroughputWindow(int64_t ttl_secs) {
  if (ttl_secs <= 0) return kDefaultHighThroughputWindow;
  // Beyond this the time arithmetic would overflow; such a window never rotates anyway.
  constexpr int64_t kMaxSecs = int64_t{1} << 32;
  // 3600 gives one hour; anything above 2^32 seconds is clamped to 2^32 seconds.
  return std::chrono::seconds(std::min(ttl_secs, kMaxSecs));
}

uint64_t RoaringSizeEstimate(const Roaring& bitmap) {
  roaring_statistics_t st;
  roaring_bitmap_statistics(&bitmap.roaring, &st);
  // Example: one array container holding 1 and 2 gives 8 + 4 + 2 = 14.
  return 8 + uint64_t{st.n_bytes_array_containers} + st.n_bytes_run_containers +
         st.n_bytes_bitset_containers + 2 * uint64_t{st.n_containers};
}

namespace {
Duration Sanitize(Duration window) {
  return window > Duration::zero() ? window : kDefaultHighThroughputWindow;
}
}  // namespace

PartitionedBitmap::PartitionedBitmap(Duration window, const Clock& clock, const Context& parent)
    : clock_(clock), window_(Sanitize(window)), last_rotation_(clock.MonotonicNow()) {
  // Started in the body, after every member including last_rotation_ is set, because the loop
  // reads them at once.
  worker_ = Worker::Start(
      "location-bitmap-rotation", [this](const Context& ctx) { RotationLoop(ctx); }, parent);
}

// Joins the worker before any member it uses is destroyed.
PartitionedBitmap::~PartitionedBitmap() { Close(); }

void PartitionedBitmap::Add(uint32_t key) {
  std::unique_lock lock(mu_);
  current_.add(key);
}

bool PartitionedBitmap::Contains(uint32_t key) const {
  std::shared_lock lock(mu_);
  return current_.contains(key) || (previous_ && previous_->contains(key));
}

uint64_t PartitionedBitmap::GetCardinality() const {
  std::shared_lock lock(mu_);
  return current_.cardinality() + (previous_ ? previous_->cardinality() : 0);
}

uint64_t PartitionedBitmap::GetSizeInBytes() const {
  std::shared_lock lock(mu_);
  return RoaringSizeEstimate(current_) + (previous_ ? RoaringSizeEstimate(*previous_) : 0);
}

void PartitionedBitmap::Rotate() {
  std::unique_lock lock(mu_);
  previous_ = std::move(current_);
  current_ = Roaring();
  // A manual Rotate also restarts the window, so the next automatic rotation comes a full window
  // later.
  last_rotation_ = clock_.MonotonicNow();
  ++rotations_;
}

void PartitionedBitmap::SetTimeWindow(Duration window) {
  {
    std::unique_lock lock(mu_);
    window_ = Sanitize(window);
  }
  std::lock_guard lock(wake_mu_);
  // Incremented under wake_mu_, the lock the worker holds when it records `seen`, so a change made
  // before the worker starts waiting is not missed.
  ++wake_seq_;
  wake_cv_.notify_all();
}

Duration PartitionedBitmap::TimeWindow() const {
  std::shared_lock lock(mu_);
  return window_;
}

uint64_t PartitionedBitmap::Rotations() const {
  std::shared_lock lock(mu_);
  return rotations_;
}

void PartitionedBitmap::Close() {
  worker_.Stop();
  worker_.Join();
}

void PartitionedBitmap::RotationLoop(const Context& ctx) {
  while (!ctx.Done()) {
    MonoTime due;
    {
      std::shared_lock lock(mu_);
      due = last_rotation_ + window_;
    }
    {
      std::unique_lock lock(wake_mu_);
      const uint64_t seen = wake_seq_;
      // Ends early when the window changes, so the new window is measured from the last
      // rotation.
      clock_.WaitUntil(lock, wake_cv_, due, ctx.StopToken(), [&] { return wake_seq_ != seen; });
    }
    if (ctx.Done()) return;
    bool rotate;
    {
      std::shared_lock lock(mu_);
      // The wait can end early on a window change; this re-check sends the loop round to recompute
      // `due` instead of rotating too soon.
      rotate = clock_.MonotonicNow() - last_rotation_ >= window_;
    }
    if (rotate) Rotate();
  }
}

}  // namespace sv
