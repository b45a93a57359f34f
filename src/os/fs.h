// Thin, errno-preserving wrappers over the file system calls the agent makes on files that
// hosted users control: every descriptor is close-on-exec, EINTR is retried, and operations are
// anchored at an open directory descriptor (openat/unlinkat/renameat/...) so that a path
// component swapped for a symbolic link cannot redirect them. Policy (which flags, what counts
// as a race) lives with the callers (file/safe_file.h, file/file_content.h).
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "os/sys_error.h"
#include "os/unique_fd.h"

namespace sv {

// Device and inode: what "the same file" means for the race checks.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& st);

// openat(dirfd, path, flags | O_CLOEXEC, mode). Use AT_FDCWD for plain paths.
SysResult<UniqueFd> OpenAt(int dirfd, const char* path, int flags, mode_t mode = 0);
SysResult<struct stat> Fstat(int fd);
// fstatat(dirfd, path, flags); pass AT_SYMLINK_NOFOLLOW not to follow a final link.
SysResult<struct stat> FstatAt(int dirfd, const char* path, int flags);
// statx(dirfd, path, flags, mask). ENOSYS on kernels without statx.
// The canonical absolute form of `path` (every link followed, realpath(3)).
SysResult<std::string> RealPath(const std::string& path);
SysResult<struct statx> Statx(int dirfd, const char* path, int flags, unsigned int mask);

// Clears or sets O_NONBLOCK.
SysResult<bool> SetNonBlocking(int fd, bool non_blocking);

SysResult<bool> MkdirAt(int dirfd, const char* name, mode_t mode);
// unlinkat(dirfd, name, flags); AT_REMOVEDIR removes an empty directory.
SysResult<bool> UnlinkAt(int dirfd, const char* name, int flags);
SysResult<bool> RenameAt(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name,
                         unsigned int flags = 0);
// fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW | extra).
SysResult<bool> FchownAtNoFollow(int dirfd, const char* name, uid_t uid, gid_t gid);
SysResult<bool> Fchown(int fd, uid_t uid, gid_t gid);

// Opens the directory `path` with openat2(2), refusing a symbolic link (or /proc magic link)
// anywhere on the way.
SysResult<UniqueFd> OpenDirectoryNoLinks(const std::string& path);

// A descriptor of the process that holds `pid` now (pidfd_open(2)); ESRCH when none does.
SysResult<UniqueFd> PidfdOpen(int pid);
// Sends `sig` to the process the descriptor pins (pidfd_send_signal(2)): never to a later holder
// of its pid. ESRCH when that process has ended.
SysResult<bool> PidfdSendSignal(int pidfd, int sig);
SysResult<bool> Fchmod(int fd, mode_t mode);

}  // namespace sv
