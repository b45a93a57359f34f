// The `lock` command: a file is given to root:root with mode 0400 through a descriptor opened
// without following links and checked against the admitted inode; the item context carries the
// prior owner, group and mode so that a later reset can restore them. Locking an already
// locked file fails with "cannot_lock". The command stops at once when it is cancelled.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "remediation/task_quarantine.h"

namespace sv::remediation {

bool isRootLockMode(const struct stat& st);

// (prior record) or the error; on success `record` is updated to the locked state.
Result<std::shared_ptr<file::PriorAgentFileState>> lockRegularFile(const std::string& path,
                                                                   file::AgentFile& record);

commands::TaskResponse HandleLock(const Context& ctx, const RemediationEnv& env,
                                  const commands::TaskObj& command);

}  // namespace sv::remediation
