/*
 * Deletes a file or a whole directory tree without following links. A non-directory is unlinked
 * directly. A directory is walked: each non-directory entry is unlinked relative to its parent
 * descriptor in the visit callback, and each directory is removed in the leave callback, after its
 * contents. The first failure is kept and returned only once the walk has ended.
 */
#include "os/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>

#include <optional>
#include <string>

#include "os/dir_walk.h"
#include "os/fs.h"

namespace sv {

SysResult<bool> RemoveTree(std::string_view path) {
  const std::string p(path);
  // AT_SYMLINK_NOFOLLOW makes a symlink at the top report as a link, so the link itself is
  // unlinked and its target's tree is left alone.
  auto st = FstatAt(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st.value().st_mode)) {
    auto r = UnlinkAt(AT_FDCWD, p.c_str(), 0);
    if (!r.ok()) return r.error();
    return true;
  }
  std::optional<SysError> first;
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e) {
    // Directories are removed later in leave, after their contents. A directory on another device
    // gets kSkip, so nothing below a mount point is entered.
    if (e.type == DT_DIR) return e.other_device ? WalkAction::kSkip : WalkAction::kContinue;
    const std::string name(e.name);
    auto r = UnlinkAt(e.parent_fd, name.c_str(), 0);
    if (!r.ok() && !first) first = MakeSysError(r.error().err, "unlink", e.path);
    return WalkAction::kContinue;
  };
  cb.leave = [&](const WalkEntry& e, int) {
    const std::string name(e.name);
    auto r = UnlinkAt(e.parent_fd, name.c_str(), AT_REMOVEDIR);
    // A directory that still holds a mount point cannot go; that is by design.
    if (!r.ok() && !first && r.error().err != ENOTEMPTY && r.error().err != EBUSY) {
      first = MakeSysError(r.error().err, "unlink", e.path);
    }
    return WalkAction::kContinue;
  };
  auto walked = WalkDirectory(path, cb);
  if (!walked.ok()) return walked.error();
  if (first) return *first;
  auto r = UnlinkAt(AT_FDCWD, p.c_str(), AT_REMOVEDIR);
  if (!r.ok()) {
    // false means the tree is gone except what a mount kept; it is a result, not an error.
    if (r.error().err == ENOTEMPTY || r.error().err == EBUSY) return false;  // a mount stayed
    return r.error();
  }
  return true;
}

}  // namespace sv
