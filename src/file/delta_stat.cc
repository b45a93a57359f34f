/*
 * Reads a path's change time in milliseconds and its owner, trying statx first and falling back to
 * a full stat.
 */
#include "file/delta_stat.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace sv {
namespace {

// Combines into nanoseconds first, then divides with truncation: 2 s and 1,500,000 ns give 2001
// ms.
int64_t Ms(int64_t sec, int64_t nsec) { return (sec * 1000000000 + nsec) / 1000000; }

}  // namespace

SysResult<DeltaStatResult> DeltaStat(FileSystem& fs, std::string_view path, bool use_statx,
                                     bool want_uid) {
  const std::string p(path);
  if (use_statx && !fs.StatxUnavailable()) {
    const unsigned mask = STATX_CTIME | (want_uid ? STATX_UID : 0u);
    auto stx = fs.Statx(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW, mask);
    if (stx.ok()) {
      DeltaStatResult r;
      r.ctime_ms = Ms(stx.value().stx_ctime.tv_sec, stx.value().stx_ctime.tv_nsec);
      r.uid = stx.value().stx_uid;
      return r;
    }
    // Only ENOSYS falls through to the full stat; any other statx error is returned unchanged.
    if (stx.error().err != ENOSYS) return stx.error();
  }
  auto st = fs.FstatAt(AT_FDCWD, p, 0);
  if (!st.ok()) return st.error();
  DeltaStatResult r;
  r.ctime_ms = Ms(st.value().st_ctim.tv_sec, st.value().st_ctim.tv_nsec);
  r.uid = st.value().st_uid;
  r.full_stat = st.value();
  return r;
}

}  // namespace sv
