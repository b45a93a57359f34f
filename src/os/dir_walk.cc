/*
 * Walks a directory tree depth-first with an explicit stack of Frames, one per open directory.
 * Each frame holds its full listing (read up front by ReadAll), a cursor and, while held, a
 * descriptor. The loop takes the next entry of the top frame, resolves its type, calls `visit` and
 * pushes a frame when it descends. When a frame runs out of entries, the loop reopens its parent
 * through ".." if needed, calls `leave` and pops it. `held` counts open descriptors and keeps them
 * at kMaxHeldDirFds.
 */
#include "os/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/fs.h"
#include "os/unique_fd.h"

namespace sv {
namespace {

// O_NOFOLLOW makes opening a name that is a symbolic link fail instead of following it, and
// O_DIRECTORY makes it fail on anything but a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;

// One listed entry; `type` may be DT_UNKNOWN until the walk loop resolves it with fstatat and
// overwrites it.
struct Dent {
  std::string name;
  unsigned char type;
  uint64_t ino;
};

// `next` indexes the next entry to visit; `fd` becomes invalid when released under the descriptor
// limit, and `id` is then used to check the directory reopened through "..".
struct Frame {
  UniqueFd fd;
  FileIdentity id;
  std::vector<Dent> entries;
  size_t next = 0;
  std::string path;
  // How the directory was visited in its parent (unused for the root).
  Dent self;
  // Equals the depth its own entry had in `visit`: the stack size just before the push.
  int depth = 0;
};

// The record layout getdents64 fills: `d_reclen` is the full record size including padding, and
// `d_name` is NUL-terminated.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Reads until getdents64 returns 0, retrying EINTR. The buffer is per thread and reused, which is
// possible because names are copied into strings. alignas(8) keeps the 64-bit fields readable.
SysResult<std::vector<Dent>> ReadAll(int fd) {
  std::vector<Dent> out;
  alignas(8) static thread_local char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastSysError("getdents64");
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      // Advanced before the "." and ".." check, so `continue` still moves on to the next record.
      off += d->d_reclen;
      const char* name = d->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      out.push_back(Dent{name, d->d_type, d->d_ino});
    }
  }
  return out;
}

}  // namespace

SysResult<bool> WalkDirectory(std::string_view root, const WalkCallbacks& callbacks) {
  const std::string r(root);
  auto fd = OpenAt(AT_FDCWD, r.c_str(), kDirFlags);
  if (!fd.ok()) return fd.error();
  return WalkDirectoryAt(fd.value().get(), root, callbacks);
}

SysResult<bool> WalkDirectoryAt(int root_fd, std::string_view root_path,
                                const WalkCallbacks& callbacks) {
  auto root_st = Fstat(root_fd);
  if (!root_st.ok()) return root_st.error();
  // Every directory is compared with the root's device, not its parent's. A mismatch is reported
  // as other_device and not entered.
  const uint64_t root_dev = root_st.value().st_dev;
  auto root_entries = ReadAll(root_fd);
  if (!root_entries.ok()) return root_entries.error();

  std::vector<Frame> stack;
  stack.reserve(64);
  {
    Frame f;
    f.fd = UniqueFd(root_fd);  // released before return: the caller owns it
    f.id = IdentityOf(root_st.value());
    f.entries = std::move(root_entries).value();
    f.path = std::string(root_path);
    stack.push_back(std::move(f));
  }
  // Descriptors open in the stack, the caller's root included. It rises on each push or ".."
  // reopen and falls on each pop or release.
  int held = 1;
  // Every return goes through here, so the root frame gives up the caller's descriptor instead of
  // closing it. The root is never released, so its fd is still valid at this point.
  auto finish = [&](SysResult<bool> result) -> SysResult<bool> {
    if (!stack.empty() && stack.front().fd.valid()) stack.front().fd.release();
    return result;
  };

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      // The root's entries are done; `leave` is never called for the root.
      if (stack.size() == 1) break;
      Frame& parent = stack[stack.size() - 2];
      // The parent was released at the limit and is reopened from the child's still-open
      // descriptor.
      if (!parent.fd.valid()) {
        // Return to the parent through "..", and make sure it is still the same directory.
        auto up = OpenAt(top.fd.get(), "..", kDirFlags);
        if (!up.ok()) return finish(up.error());
        auto st = Fstat(up.value().get());
        if (!st.ok()) return finish(st.error());
        if (IdentityOf(st.value()) != parent.id)
          return finish(MakeSysError(EXDEV, "walk", parent.path));
        parent.fd = std::move(up).value();
        ++held;
      }
      WalkAction action = WalkAction::kContinue;
      if (callbacks.leave) {
        // Called before the pop, so `dir_fd` is still open during the callback.
        WalkEntry e{parent.fd.get(), top.self.name, top.path, top.self.type,
                    top.self.ino,    top.depth,     false};
        action = callbacks.leave(e, top.fd.get());
      }
      stack.pop_back();
      --held;
      if (action == WalkAction::kStop) return finish(false);
      continue;
    }
    // The cursor advances first, so an entry that is skipped or vanishes is never retried.
    Dent& d = top.entries[top.next++];
    const std::string path = top.path + "/" + d.name;
    bool other_device = false;
    FileIdentity child_id;
    // Only directories and unknown types are stated: a directory needs its identity and device,
    // and an unknown type needs resolving.
    if (d.type == DT_UNKNOWN || d.type == DT_DIR) {
      auto st = FstatAt(top.fd.get(), d.name.c_str(), AT_SYMLINK_NOFOLLOW);
      if (!st.ok()) continue;  // vanished meanwhile
      // Converts the mode to a DT_ value, so a resolved entry never reaches `visit` as DT_UNKNOWN.
      d.type = IFTODT(st.value().st_mode);
      child_id = IdentityOf(st.value());
      other_device = d.type == DT_DIR && st.value().st_dev != root_dev;
    }
    WalkEntry e{top.fd.get(), d.name, path, d.type, d.ino, static_cast<int>(stack.size()),
                other_device};
    WalkAction action = callbacks.visit ? callbacks.visit(e) : WalkAction::kContinue;
    if (action == WalkAction::kStop) return finish(false);
    // A directory on another device is still visited, only not entered.
    if (action == WalkAction::kSkip || d.type != DT_DIR || other_device) continue;
    auto child = OpenAt(top.fd.get(), d.name.c_str(), kDirFlags);
    if (!child.ok()) continue;  // unreadable or gone: nothing to walk
    auto st = Fstat(child.value().get());
    // Checked against the identity from fstatat, so a directory replaced between the stat and the
    // open is skipped.
    if (!st.ok() || IdentityOf(st.value()) != child_id) continue;  // swapped since the stat
    auto entries = ReadAll(child.value().get());
    // An unlistable directory gets no frame, so `leave` is not called for it.
    if (!entries.ok()) continue;
    Frame f;
    f.fd = std::move(child).value();
    f.id = child_id;
    f.entries = std::move(entries).value();
    f.path = path;
    f.self = d;
    f.depth = static_cast<int>(stack.size());
    // At 64 held descriptors, the current directory's descriptor is dropped before the push, so
    // `held` goes 64 → 63 → 64 and stays at the cap however deep the walk goes.
    if (held >= kMaxHeldDirFds && stack.size() > 1) {
      top.fd.reset();  // come back through ".." later
      --held;
    }
    stack.push_back(std::move(f));
    ++held;
  }
  return finish(true);
}

}  // namespace sv
