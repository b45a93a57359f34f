// The daily quarantine clean-up: deletes quarantined copies older than 336 hours.
//
// Only quarantine directories are walked: the global directory, or for a per-user pattern the
// directory "<prefix><user><postfix>" of every known user (never the prefix itself, which holds
// the users' own files). Each directory is opened component by component without following
// links and walked through descriptors, never following links and never leaving its device.
// Only regular files carrying a readable quarantine-time attribute older than the limit are
// removed: a file without the attribute was not put there by the agent and is left alone.
// Ages come from the host's wall clock.
//
// Thread safety: QuarantineCleanup keeps no state between runs; one run at a time per job (the
// daily loop runs them one after another, so a long run delays, never overlaps, the next).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "core/config.h"

namespace sv::remediation {

inline constexpr double kQuarantineRetentionHours = 336;
inline constexpr int kCleanupMaxDirDepth = 3;

// The user names whose per-user quarantine directories are visited.
using UserLister = std::function<std::vector<std::string>()>;
// Every user of the system's user database.
std::vector<std::string> SystemUserNames();

class QuarantineCleanup {
 public:
  QuarantineCleanup(const Clock& clock, UserLister users = SystemUserNames)
      : clock_(clock), users_(std::move(users)) {}

  // One run over the scan bases.
  void Run(const Context& ctx, const std::vector<SorvelConfig>& bases) const;
  void CleanupForConfig(const Context& ctx, const SorvelConfig& base) const;
  std::vector<std::string> getUserQuarantineDirectories(const SorvelConfig& base) const;
  void cleanupQuarantineDirectory(const Context& ctx, const std::string& directory) const;

  // Runs once a day (the first run one day after the call) until `ctx` ends.
  void RunDaily(const Context& ctx, const std::function<std::vector<SorvelConfig>()>& bases) const;

 private:
  const Clock& clock_;
  UserLister users_;
};

}  // namespace sv::remediation
