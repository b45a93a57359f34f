// WaitGroup: counts work in flight, like Go's sync.WaitGroup. Add before handing work over, Done
// when it finished, Wait until the count is back to zero.
//
// Done is the last touch a finishing task makes of the group: once a Wait has returned, the owner
// may destroy the group (and the object holding it) while that Done is still returning.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // REQUIRES: the count stays at zero or above (below zero is logged and taken as zero).
  void Add(int64_t n = 1) EXCLUDES(mu_);
  void Done() EXCLUDES(mu_) { Add(-1); }
  // Blocks until the count is zero.
  void Wait() const EXCLUDES(mu_);
  // Blocks until the count is zero or `ctx` ends; true when it is zero.
  bool Wait(const Context& ctx) const EXCLUDES(mu_);
  int64_t Count() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any zero_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace sv
