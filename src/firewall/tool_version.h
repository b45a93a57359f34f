// Versions of the firewall tools: what `<tool> --version` says, parsed and compared with the
// minimum a backend needs. A found tool's record is kept for the process's life; a missing tool
// is asked again next time, so a tool installed later is picked up.
//
// Also CachedProbe: a yes/no probe whose answer is kept for a fixed time (60 s for the backends'
// live checks), so a probe that runs a tool does not run on every call.
//
// Thread safety: every method may be called from any thread. ToolVersions never holds its lock
// while a tool runs; CachedProbe holds its lock while its one probe runs, so concurrent callers
// wait for that answer instead of running the probe again.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/command_runner.h"

namespace sv::firewall {

struct ToolVersion {
  bool available = false;  // the binary was found
  std::string path;
  std::string raw_output;  // trimmed stdout of `--version`, or stderr when stdout is empty
  std::optional<AgentError> error;
};

// The first "<tool> vX.Y[.Z]" in `text` ("nftables", "ipset", "iptables"); fails with
// "failed to parse <short> version from: <text>".
Result<std::vector<int>> ParseToolVersion(std::string_view word, std::string_view short_name,
                                          std::string_view text);
// Component by component; missing components count as 0. <0, 0, >0.
int CompareVersions(const std::vector<int>& a, const std::vector<int>& b);

class ToolVersions {
 public:
  explicit ToolVersions(CommandRunner& runner) : runner_(runner) {}

  ToolVersion Detect(std::string_view name);
  // False when the tool is missing, its version run failed or did not parse, or it is older.
  // `word` is what precedes the version in the output ("nftables" for nft).
  bool IsSufficient(std::string_view name, std::string_view word, const std::vector<int>& minimum);
  // The field a failed command's log carries about its tool: "<name>_available" false, else
  // "<name>_version_error", else "<name>_version_raw".
  LogField VersionLogField(std::string_view name);

 private:
  CommandRunner& runner_;
  Mutex mu_;
  std::map<std::string, ToolVersion, std::less<>> cache_ GUARDED_BY(mu_);
};

class CachedProbe {
 public:
  CachedProbe(const Clock& clock, Duration validity, std::function<bool()> probe)
      : clock_(clock), validity_(validity), probe_(std::move(probe)) {}
  bool Get();
  // The next Get runs the probe again.
  void Forget();

 private:
  const Clock& clock_;
  const Duration validity_;
  const std::function<bool()> probe_;
  SharedMutex mu_;
  bool value_ GUARDED_BY(mu_) = false;
  std::optional<MonoTime> expiry_ GUARDED_BY(mu_);
};

}  // namespace sv::firewall
