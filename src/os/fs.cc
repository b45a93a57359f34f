/*
 * Wraps single system calls as SysResult values, turning each failure into a SysError through
 * LastSysError with an operation name and, where there is one, the path. Calls that produce
 * descriptors return them as UniqueFd, and OpenAt ORs O_CLOEXEC into whatever flags the caller
 * passes. openat, statx and openat2 are retried while they fail with EINTR; the other calls are
 * made once. openat2 and the pidfd calls go through syscall() with their SYS_ numbers.
 */
#include "os/fs.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sv {

// Both fields are widened to 64 bits, so identities compare equal only for the same inode on the
// same device.
FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

SysResult<UniqueFd> OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastSysError("open", path);
  return UniqueFd(fd);
}

SysResult<struct stat> Fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LastSysError("fstat");
  return st;
}

SysResult<struct stat> FstatAt(int dirfd, const char* path, int flags) {
  struct stat st {};
  if (::fstatat(dirfd, path, &st, flags) != 0) return LastSysError("stat", path);
  return st;
}

SysResult<std::string> RealPath(const std::string& path) {
  // realpath writes at most PATH_MAX bytes, so this buffer always fits its result.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return LastSysError("realpath", path);
  return std::string(buf);
}

SysResult<struct statx> Statx(int dirfd, const char* path, int flags, unsigned int mask) {
  struct statx stx {};
  int rc;
  do {
    rc = ::statx(dirfd, path, flags, mask, &stx);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return LastSysError("statx", path);
  return stx;
}

SysResult<bool> SetNonBlocking(int fd, bool non_blocking) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return LastSysError("fcntl");
  int want = non_blocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  // F_SETFL is issued only when the bit actually changes, and the other status flags read by
  // F_GETFL are kept.
  if (want != fl && ::fcntl(fd, F_SETFL, want) != 0) return LastSysError("fcntl");
  return true;
}

SysResult<bool> MkdirAt(int dirfd, const char* name, mode_t mode) {
  if (::mkdirat(dirfd, name, mode) != 0) return LastSysError("mkdir", name);
  return true;
}

SysResult<bool> UnlinkAt(int dirfd, const char* name, int flags) {
  if (::unlinkat(dirfd, name, flags) != 0) return LastSysError("unlink", name);
  return true;
}

SysResult<bool> RenameAt(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name,
                         unsigned int flags) {
  if (::renameat2(old_dirfd, old_name, new_dirfd, new_name, flags) != 0) {
    return LastSysError("rename", old_name);
  }
  return true;
}

SysResult<bool> FchownAtNoFollow(int dirfd, const char* name, uid_t uid, gid_t gid) {
  if (::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return LastSysError("chown", name);
  }
  return true;
}

SysResult<bool> Fchown(int fd, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) != 0) return LastSysError("fchown");
  return true;
}

SysResult<bool> Fchmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return LastSysError("fchmod");
  return true;
}

SysResult<UniqueFd> OpenDirectoryNoLinks(const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The kernel fails the whole open if any component of the path is a symbolic link or a /proc
  // magic link.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastSysError("openat2", path);
  // syscall returns long; it is narrowed to int only after the failure check.
  return UniqueFd(static_cast<int>(fd));
}

SysResult<UniqueFd> PidfdOpen(int pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return LastSysError("pidfd_open");
  return UniqueFd(static_cast<int>(fd));
}

SysResult<bool> PidfdSendSignal(int pidfd, int sig) {
  // A null siginfo with flags 0 delivers the signal as kill(2) would, hence the "kill" operation
  // name.
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return LastSysError("kill");
  return true;
}

}  // namespace sv
