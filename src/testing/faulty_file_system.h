// FaultyFileSystem wraps a FileSystem and breaks the calls a test names: an errno (EIO, ENOSPC,
// EINTR, ...), a short read or write, or a crash between writing a file and renaming it into
// place (the rename and every later call fail, as if the process had died there, so nothing
// cleans up after it).
//
// A fault matches a call by operation and by a part of the path the call names (for reads,
// writes, syncs and mode changes: the path the descriptor was opened with). Each fault fires
// `times` times (after `skip` matching calls pass), then the call is forwarded again.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace sv::testing {

enum class FsOp {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kFchmod,
  kStat,
  kStatx,
  kMkdir,
  kUnlink,
  kRename,
  kReadDirectory
};

struct FsFault {
  FsOp op = FsOp::kOpen;
  std::string path_part;  // empty matches every path
  int err = EIO;
  bool short_io = false;  // the call moves half the bytes and succeeds
  bool crash = false;     // from this call on, every call fails with EIO
  int skip = 0;
  int times = 1;

  // The call fails with `err`.
  static FsFault Error(FsOp op, std::string path_part, int err);
  // The next `times` calls move half the bytes asked for.
  static FsFault Short(FsOp op, int times);
  // The process "dies" at this call.
  static FsFault Crash(FsOp op, std::string path_part);
  // Lets `n` matching calls pass first.
  FsFault& Skip(int n) {
    skip = n;
    return *this;
  }
};

class FaultyFileSystem : public FileSystemWrapper {
 public:
  explicit FaultyFileSystem(FileSystem& target) : FileSystemWrapper(target) {}

  void Inject(FsFault fault);
  // The number of calls that a fault broke so far.
  int fired() const;
  bool crashed() const;

  SysResult<UniqueFd> OpenAt(int dirfd, const std::string& path, int flags, mode_t mode) override;
  SysResult<size_t> Read(int fd, char* buf, size_t len) override;
  SysResult<size_t> Write(int fd, const char* buf, size_t len) override;
  SysResult<bool> Fsync(int fd) override;
  SysResult<bool> Fchmod(int fd, mode_t mode) override;
  SysResult<struct stat> Fstat(int fd) override;
  SysResult<struct stat> FstatAt(int dirfd, const std::string& path, int flags) override;
  SysResult<struct statx> Statx(int dirfd, const std::string& path, int flags,
                                unsigned mask) override;
  // An injected ENOSYS on statx makes this file system a kernel without statx from then on, as
  // the real one becomes after its first ENOSYS.
  bool StatxUnavailable() const override;
  SysResult<bool> MkdirAt(int dirfd, const std::string& path, mode_t mode) override;
  SysResult<bool> UnlinkAt(int dirfd, const std::string& path, int flags) override;
  SysResult<bool> RenameAt(int old_dirfd, const std::string& old_path, int new_dirfd,
                           const std::string& new_path) override;
  SysResult<std::vector<std::string>> ReadDirectory(int dirfd, size_t max_entries) override;

 private:
  struct Decision {
    bool fail = false;
    bool short_io = false;
    int err = 0;
  };
  Decision Check(FsOp op, const std::string& path);
  std::string PathOf(int fd);

  mutable std::mutex mu_;
  std::vector<FsFault> faults_;       // guarded by mu_
  std::map<int, std::string> paths_;  // descriptor -> path it was opened with; guarded by mu_
  int fired_ = 0;                     // guarded by mu_
  bool crashed_ = false;              // guarded by mu_
  bool statx_unavailable_ = false;    // guarded by mu_
};

}  // namespace sv::testing
