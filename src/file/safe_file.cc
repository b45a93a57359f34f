/*
 * Gives hardened access to files that may be changed underneath the caller. Every file opening
 * goes through OpenChecked. It opens without following a final link and without blocking, then
 * checks the descriptor with fstat: the file must be regular, and it must match an admitted
 * identity when one is given. Only then is blocking mode restored. The stat, identity, truncate,
 * owner and mode operations then work on that descriptor rather than on the path again. Each
 * failure is turned into an AgentError code chosen from the errno or from the check that failed.
 */
#include "file/safe_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace sv {
namespace {

// Only the permission bits. Set-id and sticky bits are masked out of both the current and the
// requested mode, so setOwnershipModeOn never sets them.
constexpr mode_t kPermBits = 0777;

bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Splits at the last slash: "a/b" gives "a", "b" gives ".", and "/b" gives "/". No normalisation
// is done, so "a/b/" gives "a/b".
std::string ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Opens no-follow and non-blocking, requires a regular file (and the admitted identity), then
// restores blocking. `other_code` classifies failures that are not links or type mismatches.
Result<UniqueFd> OpenChecked(std::string_view path, int flags, mode_t perm,
                             std::optional<FileIdentity> admitted, std::string_view other_code,
                             bool not_found_code) {
  const std::string p(path);
  // O_NONBLOCK lets a FIFO open return at once instead of waiting for a writer. O_NOFOLLOW turns a
  // final symbolic link into ELOOP. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  auto opened = OpenAt(AT_FDCWD, p.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, perm);
  if (!opened.ok()) {
    const int err = opened.error().err;
    if (err == ELOOP) return NewAgentError("file_is_symlink", opened.error().Message());
    // open reports ENXIO for a Unix socket, for example, so the error carries the same non-regular
    // details as the fstat check below.
    if (err == ENXIO) return NewAgentError("file_not_regular", kNonRegularDetails);
    // Only the read-only opener asks for a distinct not-found code. The creating opener passes
    // false, so ENOENT falls through to its generic write error.
    if (not_found_code && err == ENOENT) {
      return NewAgentError("file_not_found", opened.error().Message());
    }
    return NewAgentError(other_code, opened.error().Message());
  }
  UniqueFd fd = std::move(opened).value();
  auto st = Fstat(fd.get());
  if (!st.ok()) return NewAgentError(other_code, st.error().Message());
  // A FIFO or a directory opened read-only and non-blocking succeeds at open time, so it is only
  // refused here.
  if (!IsRegular(st.value())) return NewAgentError("file_not_regular", kNonRegularDetails);
  // The identity is taken from the opened descriptor, not re-read from the path. A rename between
  // admission and this open is therefore caught, and later operations on the descriptor cannot be
  // redirected. An inode of 0 means nothing was recorded, so no check is made.
  if (admitted.has_value() && admitted->ino != 0 && IdentityOf(st.value()) != *admitted) {
    return NewAgentError("file_race_detected", kRaceDetails);
  }
  // Blocking mode is restored only after the file is known to be regular, so later reads and
  // writes behave normally.
  auto blocking = SetNonBlocking(fd.get(), false);
  if (!blocking.ok()) return NewAgentError(other_code, blocking.error().Message());
  return fd;
}

// Linux answers ENOTDIR, not ELOOP, for a symbolic link opened with O_DIRECTORY | O_NOFOLLOW.
bool IsSymlinkPath(const std::string& path) {
  auto st = FstatAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
  return st.ok() && S_ISLNK(st.value().st_mode);
}

std::string Octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m));
  return buf;
}

}  // namespace

Result<UniqueFd> openRegularFileNoFollow(std::string_view path,
                                         std::optional<FileIdentity> admitted) {
  return OpenChecked(path, O_RDONLY, 0, admitted, "file_read_error", true);
}

Result<struct stat> statRegularFileNoFollow(std::string_view path) {
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path));
  auto st = Fstat(fd.get());
  if (!st.ok()) return NewAgentError("file_read_error", st.error().Message());
  return st.value();
}

Result<UniqueFd> openOrCreateRegularFileNoFollow(std::string_view path, mode_t perm) {
  ASSIGN_OR_RETURN(UniqueFd fd, OpenChecked(path, O_WRONLY | O_CREAT, perm, std::nullopt,
                                            "file_write_error", false));
  auto st = Fstat(fd.get());
  if (!st.ok()) return NewAgentError("file_write_error", st.error().Message());
  // Checked before truncation. O_TRUNC is deliberately not passed to open, so a refused file keeps
  // its contents.
  if (st.value().st_nlink > 1) {
    return NewAgentError("file_write_error", "refusing to truncate a file with several links");
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return NewAgentError("file_write_error", LastSysError("truncate", path).Message());
  }
  return fd;
}

Status assertSameFileIdentityOn(int fd, std::optional<FileIdentity> record) {
  // With no usable record, even a negative descriptor returns Ok. The descriptor is only validated
  // when there is something to compare.
  if (!record.has_value() || record->ino == 0) return Status::Ok();
  if (fd < 0) return NewAgentError("file_read_error", "file handle is nil");
  auto st = Fstat(fd);
  if (!st.ok()) return NewAgentError("file_read_error", st.error().Message());
  if (IdentityOf(st.value()) != *record) {
    return NewAgentError("file_race_detected", kRaceDetails);
  }
  return Status::Ok();
}

Status assertSameFileIdentity(std::string_view path, std::optional<FileIdentity> record) {
  if (!record.has_value() || record->ino == 0) return Status::Ok();
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path));
  return assertSameFileIdentityOn(fd.get(), record);
}

Status setOwnershipModeOn(int fd, uid_t uid, gid_t gid, mode_t mode) {
  if (fd < 0) return NewAgentError("file_read_error", "file handle is nil");
  auto st = Fstat(fd);
  if (!st.ok()) return NewAgentError("file_read_error", st.error().Message());
  // All three are captured before any change so they can be used for rollback. Example: a current
  // mode of 0644 and a requested 0600 give narrow = 0644 & 0600 = 0600, so the first chmod already
  // reaches the target.
  const mode_t old = st.value().st_mode & kPermBits;
  const uid_t old_uid = st.value().st_uid;
  const gid_t old_gid = st.value().st_gid;
  const mode_t want = mode & kPermBits;
  // narrow holds only the bits present both before and after. Lowering to it first means no moment
  // exists where the file has more access than either the old or the new state allows.
  const mode_t narrow = old & want;
  if (narrow != old) {
    auto r = Fchmod(fd, narrow);
    if (!r.ok()) return NewAgentError("file_mode_set_error", r.error().Message());
  }
  // The chown runs while the mode is at its narrowest. From 0640 to 0604, the file is at 0600 when
  // its owner changes and reaches 0604 only afterwards.
  auto chown = Fchown(fd, uid, gid);
  if (!chown.ok()) {
    // Undoes only the narrowing this call made. Its own failure is ignored because the chown error
    // is what gets reported.
    if (narrow != old) (void)Fchmod(fd, old);
    return NewAgentError("file_owner_set_error", chown.error().Message());
  }
  // True when the request only removed bits, as in 0644 to 0600. A widening case such as 0600 to
  // 0644 needs the second chmod.
  if (want == narrow) return Status::Ok();
  auto chmod = Fchmod(fd, want);
  if (chmod.ok()) return Status::Ok();
  // The widening chmod failed after the owner changed, so the owner is restored first, then the
  // old mode. If the owner cannot be restored, the error message records the exact uid, gid and
  // narrowed mode left on disk.
  auto back = Fchown(fd, old_uid, old_gid);
  if (!back.ok()) {
    return NewAgentError("file_mode_set_error",
                         "chmod failed after chown (" + chmod.error().Message() +
                             "); ownership rollback failed (" + back.error().Message() +
                             "); file left at uid=" + std::to_string(uid) +
                             " gid=" + std::to_string(gid) + " mode=" + Octal(narrow));
  }
  (void)Fchmod(fd, old);
  return NewAgentError("file_mode_set_error",
                       "chmod failed after chown (" + chmod.error().Message() +
                           "); ownership restored to uid=" + std::to_string(old_uid) +
                           " gid=" + std::to_string(old_gid));
}

// Changes only the owner. The mode is left as it is, and no narrowing steps are taken.
Status setOwnershipNoFollow(std::string_view path, uid_t uid, gid_t gid) {
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path));
  auto r = Fchown(fd.get(), uid, gid);
  if (!r.ok()) return NewAgentError("file_owner_set_error", r.error().Message());
  return Status::Ok();
}

Status setOwnershipModeNoFollow(std::string_view path, uid_t uid, gid_t gid, mode_t mode) {
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path));
  return setOwnershipModeOn(fd.get(), uid, gid, mode);
}

Status setDirectoryOwnershipNoFollow(std::string_view path, uid_t uid, gid_t gid) {
  const std::string p(path);
  // O_DIRECTORY together with O_NOFOLLOW refuses both non-directories and a final link. On Linux
  // both cases can surface as ENOTDIR, which is why the error handling below makes a second
  // lstat-style check.
  auto opened = OpenAt(AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened.ok()) {
    const int err = opened.error().err;
    if (err == ELOOP || (err == ENOTDIR && IsSymlinkPath(p))) {
      return NewAgentError("directory_is_symlink", opened.error().Message());
    }
    // ENOTDIR for a path that is not a link means a non-directory exists there. It is reported the
    // same way as a missing directory.
    if (err == ENOTDIR || err == ENOENT) {
      return NewAgentError("directory_not_found", opened.error().Message());
    }
    return NewAgentError("file_read_error", opened.error().Message());
  }
  auto r = Fchown(opened.value().get(), uid, gid);
  if (!r.ok()) return NewAgentError("file_owner_set_error", r.error().Message());
  return Status::Ok();
}

Result<ParentAttrs> ParentAttributes(std::string_view path) {
  const std::string parent = ParentOf(path);
  auto opened = OpenAt(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened.ok()) {
    const int err = opened.error().err;
    if (err == ELOOP || (err == ENOTDIR && IsSymlinkPath(parent))) {
      return NewAgentError("parent_is_symlink", opened.error().Message());
    }
    if (err == ENOTDIR || err == ENOENT) {
      return NewAgentError("directory_not_found", opened.error().Message());
    }
    return NewAgentError("file_read_error", opened.error().Message());
  }
  auto st = Fstat(opened.value().get());
  if (!st.ok()) return NewAgentError("file_read_error", st.error().Message());
  // The child mode keeps read and write from the directory's user and group bits, read from its
  // other bits, and always grants owner read-write plus group read. A 0775 directory gives 0664; a
  // 0700 directory gives 0600 | 0640 = 0640.
  return ParentAttrs{st.value().st_uid, st.value().st_gid,
                     static_cast<mode_t>((st.value().st_mode & 0664) | 0640)};
}

// The parent is looked up by path, but the change is applied through the caller's descriptor. A
// file already opened and checked is the one modified.
Status assertParentOwnershipOn(int fd, std::string_view path) {
  ASSIGN_OR_RETURN(ParentAttrs attrs, ParentAttributes(path));
  return setOwnershipModeOn(fd, attrs.uid, attrs.gid, attrs.mode);
}

Status AssertParentOwnership(std::string_view path) {
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path));
  return assertParentOwnershipOn(fd.get(), path);
}

}  // namespace sv
