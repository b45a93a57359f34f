// AuditCtl: the agent's use of `auditctl`, the audit daemon's rule tool: the daemon's status,
// the rule list, and the write watches the agent keeps on hosting directories under one key
// ("sorvel_filemon").
//
// auditctl is the first program that exists of a fixed list of paths (tests hand in their own
// list) and runs through the child-process runner without a shell, with the environment PATH
// (the agent's own, or "/usr/bin:/usr/sbin:/bin:/sbin" when empty), LANG=C, TERM=dumb and
// TZ=UTC, a time limit and a cap on its combined output. A run that fails is the error
// "auditctl_failed" with details "<how it failed>: <output>".
//
// ParseAuditStatus is a pure function over auditctl's text (fuzzed).
//
// Blocking: every call runs auditctl and waits for it (at most the time limit).
// Thread safety: every method is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "os/process_runner.h"

namespace sv::monitor {

inline constexpr char kAuditWatchKey[] = "sorvel_filemon";
inline constexpr char kDefaultAuditPath[] = "/usr/bin:/usr/sbin:/bin:/sbin";

struct AuditCtlOptions {
  std::vector<std::string> candidates = {"/usr/sbin/auditctl", "/sbin/auditctl",
                                         "/usr/bin/auditctl"};
  std::string key = kAuditWatchKey;
  std::string path_env;  // the agent's PATH; empty: kDefaultAuditPath
  Duration timeout = std::chrono::seconds(30);
  size_t output_cap = 1 << 20;
};

// `auditctl -s` output, line by line: on each line the first word (letters, digits, "_")
// followed by white space is a name and the rest of the line its value. Lines without such a
// word are skipped; a later line wins over an earlier one of the same name.
std::map<std::string, std::string> ParseAuditStatus(std::string_view output);

class AuditCtl {
 public:
  // `runner` must outlive the object.
  AuditCtl(ProcessRunner& runner, AuditCtlOptions options);

  // The auditctl path in use; "auditctl_not_found" ("auditctl executable not found").
  Result<std::string> Executable() const;

  Result<std::map<std::string, std::string>> Status(const Context& ctx) const;
  // The rule list as auditctl prints it.
  Result<std::string> Rules(const Context& ctx) const;
  // Replaces any write-and-attribute watch on `path` by a write watch under the key. `path`
  // must be absolute ("absolute path required") and, when it exists, a directory ("target
  // path must be a directory"). A watch that exists already is success.
  sv::Status AddWatchRule(const std::string& path, const Context& ctx) const;
  // Deletes every rule with the key.
  sv::Status DeleteAllWatchRules(const Context& ctx) const;
  // Whether the audit daemon runs: the status names a positive pid.
  Result<bool> IsRunning(const Context& ctx) const;

  const AuditCtlOptions& options() const { return options_; }

 private:
  Result<std::string> Run(const std::vector<std::string>& args, const Context& ctx) const;

  ProcessRunner& runner_;
  const AuditCtlOptions options_;
};

}  // namespace sv::monitor
