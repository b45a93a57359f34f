/*
 * Decides, for each forwarded file-system call, whether an injected fault breaks it, and otherwise
 * passes the call to the wrapped target. Every override first calls Check with its operation and a
 * path. Calls made with a descriptor use the path OpenAt recorded in paths_, so a descriptor not
 * opened through OpenAt matches only faults with an empty path_part. Check walks faults_ in
 * injection order, and the first matching fault with times left decides the call. The counters and
 * flags are shared behind mu_, and once a crash fault fires, every later call that reaches Check
 * fails with EIO.
 */
#include "testing/faulty_file_system.h"

#include <cerrno>

namespace sv::testing {

// skip stays 0 and times stays 1, so the fault breaks only the first matching call.
FsFault FsFault::Error(FsOp op, std::string path_part, int err) {
  FsFault f;
  f.op = op;
  f.path_part = std::move(path_part);
  f.err = err;
  return f;
}

// No path_part, so any path matches. err keeps its default, but Check never returns it for a short
// fault.
FsFault FsFault::Short(FsOp op, int times) {
  FsFault f;
  f.op = op;
  f.short_io = true;
  f.times = times;
  return f;
}

// times stays 1, but after it fires crashed_ stays set for the object's lifetime anyway.
FsFault FsFault::Crash(FsOp op, std::string path_part) {
  FsFault f;
  f.op = op;
  f.path_part = std::move(path_part);
  f.crash = true;
  return f;
}

void FaultyFileSystem::Inject(FsFault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

int FaultyFileSystem::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool FaultyFileSystem::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

// A matching fault with skip left uses up one skip and lets the call go on to later faults. An
// exhausted fault is passed over. Example: Error(kWrite, "a", ENOSPC).Skip(2) lets two writes to
// paths containing "a" through, fails the third, then forwards again. An empty Decision means
// forward unchanged.
FaultyFileSystem::Decision FaultyFileSystem::Check(FsOp op, const std::string& path) {
  std::lock_guard lock(mu_);
  // After a crash no fault is consulted and fired_ no longer grows.
  if (crashed_) return {true, false, EIO};
  for (auto& f : faults_) {
    if (f.op != op || f.times <= 0) continue;
    // Substring match. An empty path from PathOf matches only faults with an empty path_part.
    if (!f.path_part.empty() && path.find(f.path_part) == std::string::npos) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    --f.times;
    ++fired_;
    if (f.crash) {
      crashed_ = true;
      return {true, false, EIO};
    }
    // fail stays false, so the caller forwards the call with a reduced length.
    if (f.short_io) return {false, true, 0};
    return {true, false, f.err};
  }
  return {};
}

std::string FaultyFileSystem::PathOf(int fd) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(fd);
  // An unknown descriptor yields an empty path.
  return it == paths_.end() ? std::string() : it->second;
}

SysResult<UniqueFd> FaultyFileSystem::OpenAt(int dirfd, const std::string& path, int flags,
                                             mode_t mode) {
  // The fault is checked before the real open, so a failed open never reaches the target and
  // records no path.
  if (auto d = Check(FsOp::kOpen, path); d.fail) return MakeSysError(d.err, "open", path);
  auto r = target().OpenAt(dirfd, path, flags, mode);
  if (r.ok()) {
    std::lock_guard lock(mu_);
    // Descriptor numbers are reused: the latest open of a number names it.
    paths_[r.value().get()] = path;
  }
  return r;
}

SysResult<size_t> FaultyFileSystem::Read(int fd, char* buf, size_t len) {
  const std::string path = PathOf(fd);
  auto d = Check(FsOp::kRead, path);
  if (d.fail) return MakeSysError(d.err, "read", path);
  // Halving: a request for 10 bytes moves at most 5. A length of 1 or 0 is left as is.
  if (d.short_io && len > 1) len /= 2;
  return target().Read(fd, buf, len);
}

SysResult<size_t> FaultyFileSystem::Write(int fd, const char* buf, size_t len) {
  const std::string path = PathOf(fd);
  auto d = Check(FsOp::kWrite, path);
  if (d.fail) return MakeSysError(d.err, "write", path);
  if (d.short_io && len > 1) len /= 2;
  return target().Write(fd, buf, len);
}

SysResult<bool> FaultyFileSystem::Fsync(int fd) {
  const std::string path = PathOf(fd);
  if (auto d = Check(FsOp::kFsync, path); d.fail) return MakeSysError(d.err, "fsync", path);
  return target().Fsync(fd);
}

SysResult<bool> FaultyFileSystem::Fchmod(int fd, mode_t mode) {
  const std::string path = PathOf(fd);
  if (auto d = Check(FsOp::kFchmod, path); d.fail) return MakeSysError(d.err, "fchmod", path);
  return target().Fchmod(fd, mode);
}

SysResult<struct stat> FaultyFileSystem::Fstat(int fd) {
  const std::string path = PathOf(fd);
  if (auto d = Check(FsOp::kStat, path); d.fail) return MakeSysError(d.err, "fstat", path);
  return target().Fstat(fd);
}

SysResult<struct stat> FaultyFileSystem::FstatAt(int dirfd, const std::string& path, int flags) {
  if (auto d = Check(FsOp::kStat, path); d.fail) return MakeSysError(d.err, "stat", path);
  return target().FstatAt(dirfd, path, flags);
}

SysResult<struct statx> FaultyFileSystem::Statx(int dirfd, const std::string& path, int flags,
                                                unsigned mask) {
  // Once latched, ENOSYS is returned without consulting faults, so kStatx faults no longer fire or
  // count.
  if (StatxUnavailable()) return MakeSysError(ENOSYS, "statx", path);
  if (auto d = Check(FsOp::kStatx, path); d.fail) {
    // Only ENOSYS latches unavailability. Other injected errnos fail just this call.
    if (d.err == ENOSYS) {
      std::lock_guard lock(mu_);
      statx_unavailable_ = true;
    }
    return MakeSysError(d.err, "statx", path);
  }
  return target().Statx(dirfd, path, flags, mask);
}

bool FaultyFileSystem::StatxUnavailable() const {
  {
    std::lock_guard lock(mu_);
    if (statx_unavailable_) return true;
  }
  return FileSystemWrapper::StatxUnavailable();
}

SysResult<bool> FaultyFileSystem::MkdirAt(int dirfd, const std::string& path, mode_t mode) {
  if (auto d = Check(FsOp::kMkdir, path); d.fail) return MakeSysError(d.err, "mkdir", path);
  return target().MkdirAt(dirfd, path, mode);
}

SysResult<bool> FaultyFileSystem::UnlinkAt(int dirfd, const std::string& path, int flags) {
  if (auto d = Check(FsOp::kUnlink, path); d.fail) return MakeSysError(d.err, "unlink", path);
  return target().UnlinkAt(dirfd, path, flags);
}

SysResult<bool> FaultyFileSystem::RenameAt(int old_dirfd, const std::string& old_path,
                                           int new_dirfd, const std::string& new_path) {
  // A fault on a rename matches either name.
  auto d = Check(FsOp::kRename, old_path + "\n" + new_path);
  // The error names only old_path, even when the fault matched new_path.
  if (d.fail) return MakeSysError(d.err, "rename", old_path);
  return target().RenameAt(old_dirfd, old_path, new_dirfd, new_path);
}

SysResult<std::vector<std::string>> FaultyFileSystem::ReadDirectory(int dirfd, size_t max_entries) {
  // The directory is matched by the path its descriptor was opened with through OpenAt.
  const std::string path = PathOf(dirfd);
  if (auto d = Check(FsOp::kReadDirectory, path); d.fail) {
    return MakeSysError(d.err, "readdir", path);
  }
  return target().ReadDirectory(dirfd, max_entries);
}

}  // namespace sv::testing
