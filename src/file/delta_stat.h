// DeltaStat: a file's change time (ms) and owner at the cost of one cheap call. statx asks only
// for the change time (and uid), without following a final link; once the file system says the
// kernel lacks statx, a full stat that follows links is used instead and also returned.
//
// Thread safety: safe from any thread.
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

}  // namespace sv
