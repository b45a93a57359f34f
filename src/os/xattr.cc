/*
 * Wraps the Linux extended-attribute calls in SysResult values that keep the errno. String reads
 * ask for the value's size and then read it, and they retry when the value grew in between. Name
 * lists are split on NUL bytes, and writes and removals are repeated on EINTR. LGetXattrAt tries
 * getxattrat first. Once that call is rejected as unknown, a process-wide flag records it and
 * lgetxattr on the full path is used from then on.
 */
#include "os/xattr.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace sv {
namespace {

// kAny maps to 0, which creates or replaces the attribute as needed.
int Flags(XattrSetMode mode) {
  switch (mode) {
    case XattrSetMode::kCreate:
      return XATTR_CREATE;
    case XattrSetMode::kReplace:
      return XATTR_REPLACE;
    default:
      return 0;
  }
}

template <typename Get>
SysResult<std::string> GetString(Get get, const char* op, const char* path) {
  std::string out;
  // The value may change between sizing and reading: retry on ERANGE a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A call with a zero-size buffer returns the current value length without copying.
    ssize_t n = get(nullptr, 0);
    if (n < 0) return LastSysError(op, path);
    out.resize(static_cast<size_t>(n));
    // An empty value needs no second call; out is already empty.
    if (n == 0) return out;
    ssize_t m = get(out.data(), out.size());
    if (m >= 0) {
      out.resize(static_cast<size_t>(m));
      return out;
    }
    // ERANGE means the value grew past the size just read, so the loop sizes it again; after eight
    // such races in a row, ERANGE is returned.
    if (errno != ERANGE) return LastSysError(op, path);
  }
  return MakeSysError(ERANGE, op, path);
}

SysResult<std::vector<std::string>> SplitNames(SysResult<std::string> raw) {
  if (!raw.ok()) return raw.error();
  std::vector<std::string> names;
  const std::string& s = raw.value();
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    // Each name ends in a NUL, and empty pieces are skipped, so the final NUL adds no empty name:
    // "user.a\0user.b\0" gives {"user.a", "user.b"}.
    if (end > start) names.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Writes and removals are repeated while a signal interrupts them (a file system behind FUSE or
// the network may take long enough to be interrupted); errno is left as the last call set it.
template <typename Call>
int RetryOnEintr(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool IsXattrNotFound(const SysError& e) { return e.err == ENODATA; }
bool IsXattrUnsupported(const SysError& e) { return e.err == ENOTSUP || e.err == EOPNOTSUPP; }

SysResult<size_t> FGetXattr(int fd, const char* name, std::span<char> buf) {
  ssize_t n = ::fgetxattr(fd, name, buf.data(), buf.size());
  // A descriptor has no path, so the attribute name takes the path's place in the message.
  if (n < 0) return LastSysError("fgetxattr", name);
  return static_cast<size_t>(n);
}

namespace {

// getxattrat(2), Linux 6.13: 464 in the unified system-call table that x86-64 and arm64 share;
// elsewhere only when the C library's headers know it.
#if defined(SYS_getxattrat)
constexpr long kGetxattrat = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr long kGetxattrat = 464;
#else
constexpr long kGetxattrat = -1;
#endif

// The argument block getxattrat reads through a pointer, with its size passed next to it: the
// buffer address as a 64-bit integer, the buffer size, and flags, here 0.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Starts true when this build knows no call number; otherwise it becomes true on the first ENOSYS
// or EPERM. A stale false costs only one more attempt that fails the same way.
std::atomic<bool> getxattrat_missing{kGetxattrat < 0};

}  // namespace

SysResult<size_t> LGetXattrAt(int dir_fd, const char* name_in_dir, const char* path,
                              const char* name, std::span<char> buf) {
  if (!getxattrat_missing.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buf.data()), static_cast<uint32_t>(buf.size()), 0};
    const long n =
        ::syscall(kGetxattrat, dir_fd, name_in_dir, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
    if (n >= 0) return static_cast<size_t>(n);
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call.
    if (errno != ENOSYS && errno != EPERM) return LastSysError("lgetxattr", path);
    getxattrat_missing.store(true, std::memory_order_relaxed);
  }
  return LGetXattr(path, name, buf);
}

SysResult<size_t> LGetXattr(const char* path, const char* name, std::span<char> buf) {
  ssize_t n = ::lgetxattr(path, name, buf.data(), buf.size());
  if (n < 0) return LastSysError("lgetxattr", path);
  return static_cast<size_t>(n);
}

SysResult<std::string> FGetXattr(int fd, const char* name) {
  return GetString([&](char* b, size_t s) { return ::fgetxattr(fd, name, b, s); }, "fgetxattr",
                   name);
}

SysResult<std::string> LGetXattr(const char* path, const char* name) {
  return GetString([&](char* b, size_t s) { return ::lgetxattr(path, name, b, s); }, "lgetxattr",
                   path);
}

SysResult<bool> FSetXattr(int fd, const char* name, std::string_view value, XattrSetMode mode) {
  if (RetryOnEintr(
          [&] { return ::fsetxattr(fd, name, value.data(), value.size(), Flags(mode)); }) != 0) {
    return LastSysError("fsetxattr", name);
  }
  return true;
}

SysResult<bool> LSetXattr(const char* path, const char* name, std::string_view value,
                          XattrSetMode mode) {
  if (RetryOnEintr(
          [&] { return ::lsetxattr(path, name, value.data(), value.size(), Flags(mode)); }) != 0) {
    return LastSysError("lsetxattr", path);
  }
  return true;
}

SysResult<bool> FRemoveXattr(int fd, const char* name) {
  if (RetryOnEintr([&] { return ::fremovexattr(fd, name); }) != 0) {
    return LastSysError("fremovexattr", name);
  }
  return true;
}

SysResult<bool> LRemoveXattr(const char* path, const char* name) {
  if (RetryOnEintr([&] { return ::lremovexattr(path, name); }) != 0) {
    return LastSysError("lremovexattr", path);
  }
  return true;
}

SysResult<std::vector<std::string>> FListXattr(int fd) {
  return SplitNames(
      GetString([&](char* b, size_t s) { return ::flistxattr(fd, b, s); }, "flistxattr", ""));
}

SysResult<std::vector<std::string>> LListXattr(const char* path) {
  return SplitNames(
      GetString([&](char* b, size_t s) { return ::llistxattr(path, b, s); }, "llistxattr", path));
}

}  // namespace sv
