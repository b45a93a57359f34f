// The `reset` command: undoes earlier remediation. It restores a file's content from a source
// URL (recreating a deleted file), clears its remediation status, restores the owner, group
// and mode a lock took away (the directive's restore context: prior_uid, prior_gid,
// prior_mode), and can withdraw a hash from the known-malicious treatment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "remediation/task_quarantine.h"

namespace sv::remediation {

struct LockRestore {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
};
// None for an empty context, JSON null, or a context without any of the three members;
// "invalid_restore_context" for unparsable JSON or only some of the members.
Result<std::optional<LockRestore>> parseLockRestoreContext(std::string_view raw);

Status restoreLockedOwnership(const std::string& path, const file::AgentFile& record,
                              const LockRestore& restore);
void stampRestoredFileState(file::AgentFile& record, const LockRestore& restore);

commands::TaskResponse HandleReset(const Context& ctx, const RemediationEnv& env,
                                   const commands::TaskObj& command);

}  // namespace sv::remediation
