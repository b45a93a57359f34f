/*
 * Counts timed events in fixed-width buckets held in an ordered map keyed by bucket index, and
 * sums the buckets within the retention span back from a time. AddEvent and CountAndAdd take the
 * lock exclusively and prune buckets older than retention before adding. Count and CountWithSpan
 * take it shared and only sum up to the clock's current time. CountAndAdd checks the limit and
 * adds under one lock, so concurrent callers cannot both pass it.
 */
#include "scan/sliding_window.h"

#include <mutex>

namespace sv {

SlidingWindowCounter::SlidingWindowCounter(Duration window, Duration retention, const Clock& clock)
    : window_(window),
      window_ns_(window.count() > 0 ? window.count() : 1),
      retention_(retention),
      clock_(clock) {}

int64_t SlidingWindowCounter::Index(WallTime t) const {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division, so times before the epoch truncate the same way.
  int64_t q = ns / window_ns_;
  // With a 10 ns window, -1 ns gives q = 0 with remainder -1, so q becomes -1 instead of 0.
  if (ns % window_ns_ < 0) --q;
  return q;
}

void SlidingWindowCounter::DropOld(int64_t oldest_kept) {
  counts_.erase(counts_.begin(), counts_.lower_bound(oldest_kept));
}

std::pair<int64_t, Duration> SlidingWindowCounter::SumLocked(WallTime t) const {
  const int64_t from = Index(t - retention_);
  const int64_t to = Index(t);
  int64_t sum = 0;
  int64_t oldest = 0;
  int64_t newest = 0;
  bool any = false;
  for (auto it = counts_.lower_bound(from); it != counts_.end() && it->first <= to; ++it) {
    if (it->second <= 0) continue;
    sum += it->second;
    if (!any) oldest = it->first;
    newest = it->first;
    any = true;
  }
  // The span runs from the oldest to the newest non-empty bucket in windows; a single bucket gives
  // zero.
  return {sum, Duration((newest - oldest) * window_ns_)};
}

void SlidingWindowCounter::AddEvent(WallTime t) {
  std::unique_lock lock(mu_);
  DropOld(Index(t - retention_));
  ++counts_[Index(t)];
}

bool SlidingWindowCounter::CountAndAdd(WallTime t, int64_t limit) {
  std::unique_lock lock(mu_);
  DropOld(Index(t - retention_));
  if (SumLocked(t).first >= limit) return false;
  ++counts_[Index(t)];
  return true;
}

void SlidingWindowCounter::Decrement(WallTime t) {
  std::unique_lock lock(mu_);
  auto it = counts_.find(Index(t));
  // The count never goes below zero, and a bucket already pruned is left alone.
  if (it != counts_.end() && it->second > 0) --it->second;
}

int64_t SlidingWindowCounter::Count() const {
  std::shared_lock lock(mu_);
  return SumLocked(clock_.WallNow()).first;
}

std::pair<int64_t, Duration> SlidingWindowCounter::CountWithSpan() const {
  std::shared_lock lock(mu_);
  return SumLocked(clock_.WallNow());
}

void SlidingWindowCounter::Reset() {
  std::unique_lock lock(mu_);
  counts_.clear();
}

}  // namespace sv
