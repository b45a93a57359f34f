// DeltaStat: a file's change time (ms) and owner at the cost of one cheap call. statx asks only
// for the change time (and uid), without following a final link; on a kernel without statx the
// process falls back, once and for good, to a full stat that follows links and also returns it.
//
// Thread safety: safe from any thread; the statx-unsupported flag only moves from false to true.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "os/file_system.h"
#include "os/sys_error.h"

namespace sv {

struct DeltaStatResult {
  int64_t ctime_ms = 0;
  uid_t uid = 0;  // meaningful when asked for, or from the full stat
  std::optional<struct stat> full_stat;
};

SysResult<DeltaStatResult> DeltaStat(FileSystem& fs, std::string_view path, bool use_statx,
                                     bool want_uid);

// Set once statx answered ENOSYS; reported in the heartbeat as "statx_unavailable".
bool StatxUnavailable();

// Clears the flag, for tests that make statx answer ENOSYS through a FileSystem wrapper.
void ResetStatxUnavailableForTest();

}  // namespace sv
