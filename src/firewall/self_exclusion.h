// When each tool's loopback self-exclusion rule was last checked. A check costs a tool run, so
// it happens at most once per 30 seconds per tool; creating a chain forgets the tool's time so
// the new chain gets its rule at once, and a wipe forgets every time.
//
// It also keeps when rule maintenance last repaired the backend's chain (at most once per 300
// seconds), which the wipe forgets with the rest so everything is checked again at once when the
// firewall comes back.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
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
  // False when rule maintenance ran less than 300 seconds ago; otherwise records now, true.
  bool ChainRulesDue();
  // Forgets every check time and the last rule maintenance.
  void Reset();

 private:
  const Clock& clock_;
  Mutex mu_;
  std::map<std::string, MonoTime, std::less<>> last_ GUARDED_BY(mu_);
  std::optional<MonoTime> chain_rules_ GUARDED_BY(mu_);
};

}  // namespace sv::firewall
