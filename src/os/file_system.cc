/*
 * Implements FileSystem on top of the os/fs.h helpers and direct system calls, retrying EINTR
 * where it calls the kernel itself. RealFileSystem hands out one process-wide instance. Its only
 * state is an atomic flag that records that statx is missing.
 */
#include "os/file_system.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "os/fs.h"

namespace sv {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  SysResult<UniqueFd> OpenAt(int dirfd, const std::string& path, int flags, mode_t mode) override {
    return sv::OpenAt(dirfd, path.c_str(), flags, mode);
  }
  // Retries only EINTR; a short read is returned as is for the caller to loop on.
  SysResult<size_t> Read(int fd, char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return LastSysError("read");
    }
  }
  SysResult<size_t> Write(int fd, const char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::write(fd, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return LastSysError("write");
    }
  }
  SysResult<bool> Fsync(int fd) override {
    for (;;) {
      if (::fsync(fd) == 0) return true;
      if (errno != EINTR) return LastSysError("fsync");
    }
  }
  SysResult<bool> Fchmod(int fd, mode_t mode) override { return sv::Fchmod(fd, mode); }
  SysResult<struct stat> Fstat(int fd) override { return sv::Fstat(fd); }
  SysResult<struct stat> FstatAt(int dirfd, const std::string& path, int flags) override {
    return sv::FstatAt(dirfd, path.c_str(), flags);
  }
  // After one ENOSYS, every later call answers ENOSYS without a system call. Relaxed ordering
  // suffices because the flag only moves from false to true and orders no other data.
  SysResult<struct statx> Statx(int dirfd, const std::string& path, int flags,
                                unsigned mask) override {
    if (statx_unavailable_.load(std::memory_order_relaxed))
      return MakeSysError(ENOSYS, "statx", path);
    auto r = sv::Statx(dirfd, path.c_str(), flags, mask);
    // Other errors, such as ENOENT, leave the flag alone.
    if (!r.ok() && r.error().err == ENOSYS)
      statx_unavailable_.store(true, std::memory_order_relaxed);
    return r;
  }
  bool StatxUnavailable() const override {
    return statx_unavailable_.load(std::memory_order_relaxed);
  }
  SysResult<bool> MkdirAt(int dirfd, const std::string& path, mode_t mode) override {
    return sv::MkdirAt(dirfd, path.c_str(), mode);
  }
  SysResult<bool> UnlinkAt(int dirfd, const std::string& path, int flags) override {
    return sv::UnlinkAt(dirfd, path.c_str(), flags);
  }
  SysResult<bool> RenameAt(int old_dirfd, const std::string& old_path, int new_dirfd,
                           const std::string& new_path) override {
    return sv::RenameAt(old_dirfd, old_path.c_str(), new_dirfd, new_path.c_str());
  }
  SysResult<std::vector<std::string>> ReadDirectory(int dirfd, size_t max_entries) override {
    // A duplicate shares the offset with `dirfd`: rewound so every call lists from the start.
    const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    // Working on a duplicate lets closedir close the duplicate while `dirfd` stays open, as the
    // interface promises.
    if (dup_fd < 0) return LastSysError("opendir");
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
      // The error is captured before close, so close cannot overwrite errno.
      SysError e = LastSysError("opendir");
      ::close(dup_fd);
      return e;
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    for (;;) {
      // Checked before each readdir, so max_entries 0 returns an empty list; only kept names count
      // toward the cap.
      if (names.size() >= max_entries) break;
      // readdir returns null both at the end and on error; only a nonzero errno tells them apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          // Captured before closedir for the same reason as above.
          SysError err = LastSysError("readdir");
          ::closedir(d);
          return err;
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }

 private:
  std::atomic<bool> statx_unavailable_{false};
};

}  // namespace

FileSystem& RealFileSystem() {
  // Built once on first use and never deleted, so it stays usable from other static destructors at
  // exit.
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed
  return *fs;
}

}  // namespace sv
