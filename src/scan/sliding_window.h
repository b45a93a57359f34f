// SlidingWindowCounter: counts events in fixed windows of wall time and sums the windows of the
// last retention period. The window index of a time t is t in Unix nanoseconds, truncated to the
// window size, divided by the window size. Old windows are dropped when events are added.
//
// Thread safety: every method may be called from any thread (a readers-writer lock inside).
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <utility>

#include "base/clock.h"

namespace sv {

class SlidingWindowCounter {
 public:
  // REQUIRES: window > 0, retention >= 0. `clock` gives "now" for Count and CountWithSpan.
  SlidingWindowCounter(Duration window, Duration retention, const Clock& clock);

  void AddEvent(WallTime t);
  // Adds an event at t unless the events of the retention period ending at t already reach
  // `limit`; true when added.
  bool CountAndAdd(WallTime t, int64_t limit);
  // Takes one event back from the window of t (never below zero).
  void Decrement(WallTime t);
  int64_t Count() const;
  // The count and the distance between the oldest and the newest window that hold events.
  std::pair<int64_t, Duration> CountWithSpan() const;
  void Reset();
  Duration RetentionPeriod() const { return retention_; }
  Duration WindowSize() const { return window_; }

 private:
  int64_t Index(WallTime t) const;
  void DropOld(int64_t oldest_kept);  // REQUIRES: mu_ held for writing
  std::pair<int64_t, Duration> SumLocked(WallTime t) const;

  const Duration window_;
  const int64_t window_ns_;
  const Duration retention_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, int64_t> counts_;  // window index -> events
};

}  // namespace sv
