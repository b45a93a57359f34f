// The `clean` command and the in-place replacement it shares with `reset`.
//
// ReplaceFileFromURL downloads the source into the agent's temporary directory, checks its
// SHA-256, then stages it beside the target: the staging file is created exclusively (a planted
// link at the staging name is removed, never written through), must have exactly one link, gets
// its owner and mode through its descriptor, and is renamed over the target only while the
// target is still the inode the command admitted. A failed rename removes the staging file, so
// a replacement never leaves a half-written target or a stray copy.
//
// Crontab targets are replaced through /usr/bin/crontab (see cron.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "os/fs.h"
#include "remediation/task_quarantine.h"

namespace sv::remediation {

inline constexpr std::string_view kStagingSuffix = "__sorvel_temp";

struct ReplaceSpec {
  std::string path;
  std::string status;  // "cleaned" or "none"
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string source_url;
  std::string source_sha256;
  std::string task;
  std::optional<FileIdentity> expected;  // none: the target may not exist
};

Result<file::AgentFile> ReplaceFileFromURL(const Context& ctx, const RemediationEnv& env,
                                           const ReplaceSpec& request);

Result<file::AgentFile> updateCronFromUrl(const Context& ctx, const RemediationEnv& env,
                                          const commands::Directive& directive,
                                          std::string_view status);

// A crontab target of clean ("cleaned") or reset ("none"): updates it from the directive's URL
// and adds the success or failure item to `response`.
void RespondCronFromUrl(const Context& ctx, const RemediationEnv& env,
                        const commands::Directive& directive, std::string_view status,
                        commands::TaskResponse& response);

commands::TaskResponse HandleClean(const Context& ctx, const RemediationEnv& env,
                                   const commands::TaskObj& command);

}  // namespace sv::remediation
