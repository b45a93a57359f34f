/*
 * Records, under one mutex, when each tool's self-exclusion was last checked and when the chain
 * was last repaired. Due and ChainRulesDue test and record in one locked step. Forget and Reset
 * clear these times, so the next check is due at once.
 */
#include "firewall/self_exclusion.h"

namespace sv::firewall {

bool SelfExcludeChecks::Due(std::string_view tool) {
  MonoTime now = clock_.MonotonicNow();
  MutexLock lock(mu_);
  auto it = last_.find(tool);
  // Exactly 30 s after the last check counts as due, because the test is strict.
  if (it != last_.end() && now - it->second < std::chrono::seconds(30)) return false;
  last_.insert_or_assign(std::string(tool), now);
  return true;
}

void SelfExcludeChecks::Forget(std::string_view tool) {
  MutexLock lock(mu_);
  if (auto it = last_.find(tool); it != last_.end()) last_.erase(it);
}

bool SelfExcludeChecks::ChainRulesDue() {
  MonoTime now = clock_.MonotonicNow();
  MutexLock lock(mu_);
  if (chain_rules_ && now - *chain_rules_ < std::chrono::seconds(300)) return false;
  chain_rules_ = now;
  return true;
}

void SelfExcludeChecks::Reset() {
  MutexLock lock(mu_);
  last_.clear();
  chain_rules_.reset();
}

}  // namespace sv::firewall
