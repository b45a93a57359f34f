// When each tool's loopback self-exclusion rule was last checked. A check costs a tool run, so
// it happens at most once per 30 seconds per tool; creating a chain forgets the tool's time so
// the new chain gets its rule at once, and a wipe forgets every time.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv::firewall {

class SelfExcludeChecks {
 public:
  explicit SelfExcludeChecks(const Clock& clock) : clock_(clock) {}

  // False when `tool` was checked less than 30 seconds ago; otherwise records now, true.
  bool Due(std::string_view tool);
  void Forget(std::string_view tool);
  void Reset();

 private:
  const Clock& clock_;
  Mutex mu_;
  std::map<std::string, MonoTime, std::less<>> last_ GUARDED_BY(mu_);
};

}  // namespace sv::firewall
