#include "file/delta_stat.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace sv {
namespace {

std::atomic<bool> g_statx_unavailable{false};
std::mutex g_statx_fn_mu;
StatxFn g_statx_fn;  // empty: the real call

int CallStatx(const char* path, int flags, unsigned mask, struct statx* out) {
  StatxFn fn;
  {
    std::lock_guard<std::mutex> lock(g_statx_fn_mu);
    fn = g_statx_fn;
  }
  if (fn) return fn(path, flags, mask, out);
  return ::statx(AT_FDCWD, path, flags, mask, out);
}

int64_t Ms(int64_t sec, int64_t nsec) { return (sec * 1000000000 + nsec) / 1000000; }

}  // namespace

bool StatxUnavailable() { return g_statx_unavailable.load(std::memory_order_relaxed); }

void SetStatxForTest(StatxFn fn) {
  std::lock_guard<std::mutex> lock(g_statx_fn_mu);
  g_statx_fn = std::move(fn);
}

void ResetStatxUnavailableForTest() { g_statx_unavailable.store(false); }

SysResult<DeltaStatResult> DeltaStat(std::string_view path, bool use_statx, bool want_uid) {
  const std::string p(path);
  if (use_statx && !StatxUnavailable()) {
    struct statx stx {};
    unsigned mask = STATX_CTIME | (want_uid ? STATX_UID : 0u);
    int rc;
    do {
      rc = CallStatx(p.c_str(), AT_SYMLINK_NOFOLLOW, mask, &stx);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      DeltaStatResult r;
      r.ctime_ms = Ms(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
      r.uid = stx.stx_uid;
      return r;
    }
    if (errno != ENOSYS) return LastSysError("statx", path);
    g_statx_unavailable.store(true, std::memory_order_relaxed);
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return LastSysError("stat", path);
  DeltaStatResult r;
  r.ctime_ms = Ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  r.uid = st.st_uid;
  r.full_stat = st;
  return r;
}

}  // namespace sv
