// An fd-anchored directory walk for trees that hosted users control. Every directory is opened
// relative to its parent's descriptor with O_NOFOLLOW | O_DIRECTORY, so a component swapped for
// a symbolic link cannot lead the walk elsewhere; links are reported, never followed; a
// directory on another device than the root (a mount point) is reported but not entered.
// Entries come from getdents64 in batches; DT_UNKNOWN is resolved with fstatat(NOFOLLOW).
// Depth is unbounded: the walk keeps an explicit stack and never recurses. At most
// kMaxHeldDirFds directory descriptors are held; deeper levels release their parent and return
// to it through "..", checking device and inode (a moved directory stops the walk with EXDEV).
//
// Order: depth-first, pre-order (a directory is visited before its entries); `leave` is called
// after a directory's entries (post-order), with the directory still open.
//
// Thread safety: one walk per call; the callbacks run on the caller's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/sys_error.h"

namespace sv {

inline constexpr int kMaxHeldDirFds = 64;

struct WalkEntry {
  int parent_fd;          // the open directory that holds the entry (valid during the call)
  std::string_view name;  // the entry's name inside parent_fd
  std::string_view path;  // root-joined path, for reporting only; never open it
  unsigned char type;     // DT_REG, DT_DIR, DT_LNK, ... (never DT_UNKNOWN)
  uint64_t ino;
  int depth;          // 1 for the root's entries
  bool other_device;  // a directory on another device: not entered
};

enum class WalkAction { kContinue, kSkip, kStop };

struct WalkCallbacks {
  // Every entry. kSkip on a directory does not enter it.
  std::function<WalkAction(const WalkEntry&)> visit;
  // After a directory's entries: `dir_fd` is the directory itself, `entry` as it was visited.
  // Not called for the root.
  std::function<WalkAction(const WalkEntry& entry, int dir_fd)> leave;
};

// Walks below `root` (the root itself is not visited). Returns false when stopped by a
// callback, true when done; an error opening the root or re-entering a parent is returned.
SysResult<bool> WalkDirectory(std::string_view root, const WalkCallbacks& callbacks);
// The same below an already open directory (not closed).
SysResult<bool> WalkDirectoryAt(int root_fd, std::string_view root_path,
                                const WalkCallbacks& callbacks);

}  // namespace sv
