// FileSystem is the one seam through which the agent reads and writes its own files (identity,
// settings, caches, command files, filters): every call that can fail on a disk goes through
// one virtual method, so a test can wrap the real implementation and break exactly one call
// (disk full, EIO, an interrupted call, a short read or write, a crash between write and
// rename). The routines built on it (whole-file reads with a cap, atomic replacement, making a
// directory path) live in os/file_util.h and have one contract each.
//
// The methods are thin: one system call each, close-on-exec descriptors, EINTR retried by the
// real implementation (a wrapper may still return it, and callers treat it as a failure of that
// call). Paths are taken relative to `dirfd` (AT_FDCWD for plain paths), as openat(2) does.
//
// Thread safety: RealFileSystem() is safe from any thread (its one state, the statx-unsupported
// flag, only moves from false to true). Wrappers say their own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "os/sys_error.h"
#include "os/unique_fd.h"

namespace sv {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual SysResult<UniqueFd> OpenAt(int dirfd, const std::string& path, int flags,
                                     mode_t mode) = 0;
  // One read(2): 0 at the end of the file; fewer bytes than asked are not an error.
  virtual SysResult<size_t> Read(int fd, char* buf, size_t len) = 0;
  // One write(2): may write fewer bytes than asked.
  virtual SysResult<size_t> Write(int fd, const char* buf, size_t len) = 0;
  virtual SysResult<bool> Fsync(int fd) = 0;
  virtual SysResult<bool> Fchmod(int fd, mode_t mode) = 0;
  virtual SysResult<struct stat> Fstat(int fd) = 0;
  virtual SysResult<struct stat> FstatAt(int dirfd, const std::string& path, int flags) = 0;
  // statx(2); ENOSYS on kernels without it.
  virtual SysResult<struct statx> Statx(int dirfd, const std::string& path, int flags,
                                        unsigned mask) = 0;
  // True once statx answered ENOSYS: the kernel lacks it, and every later Statx answers ENOSYS
  // at once. Callers fall back to a full stat; the heartbeat reports the flag.
  virtual bool StatxUnavailable() const = 0;
  virtual SysResult<bool> MkdirAt(int dirfd, const std::string& path, mode_t mode) = 0;
  virtual SysResult<bool> UnlinkAt(int dirfd, const std::string& path, int flags) = 0;
  virtual SysResult<bool> RenameAt(int old_dirfd, const std::string& old_path, int new_dirfd,
                                   const std::string& new_path) = 0;
  // The names in the open directory `dirfd` ("." and ".." left out), from its start, at most
  // `max_entries` of them. `dirfd` stays open and usable for *At calls.
  virtual SysResult<std::vector<std::string>> ReadDirectory(int dirfd, size_t max_entries) = 0;
};

// The operating system's file system.
FileSystem& RealFileSystem();

// Forwards every call to a target; a test overrides the calls it breaks.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  SysResult<UniqueFd> OpenAt(int dirfd, const std::string& path, int flags, mode_t mode) override {
    return target_.OpenAt(dirfd, path, flags, mode);
  }
  SysResult<size_t> Read(int fd, char* buf, size_t len) override {
    return target_.Read(fd, buf, len);
  }
  SysResult<size_t> Write(int fd, const char* buf, size_t len) override {
    return target_.Write(fd, buf, len);
  }
  SysResult<bool> Fsync(int fd) override { return target_.Fsync(fd); }
  SysResult<bool> Fchmod(int fd, mode_t mode) override { return target_.Fchmod(fd, mode); }
  SysResult<struct stat> Fstat(int fd) override { return target_.Fstat(fd); }
  SysResult<struct stat> FstatAt(int dirfd, const std::string& path, int flags) override {
    return target_.FstatAt(dirfd, path, flags);
  }
  SysResult<struct statx> Statx(int dirfd, const std::string& path, int flags,
                                unsigned mask) override {
    return target_.Statx(dirfd, path, flags, mask);
  }
  bool StatxUnavailable() const override { return target_.StatxUnavailable(); }
  SysResult<bool> MkdirAt(int dirfd, const std::string& path, mode_t mode) override {
    return target_.MkdirAt(dirfd, path, mode);
  }
  SysResult<bool> UnlinkAt(int dirfd, const std::string& path, int flags) override {
    return target_.UnlinkAt(dirfd, path, flags);
  }
  SysResult<bool> RenameAt(int old_dirfd, const std::string& old_path, int new_dirfd,
                           const std::string& new_path) override {
    return target_.RenameAt(old_dirfd, old_path, new_dirfd, new_path);
  }
  SysResult<std::vector<std::string>> ReadDirectory(int dirfd, size_t max_entries) override {
    return target_.ReadDirectory(dirfd, max_entries);
  }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

}  // namespace sv
